# The ARM program: freestanding C++ for the ARM1136, linked at 0xc0100000.
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
include(${CMAKE_SOURCE_DIR}/cmake/firmware_sources.cmake)

# The control register's U and A bits are whatever the host left, and with U clear this core
# rotates an unaligned word load and makes an ldrd or strd off an 8-byte boundary
# unpredictable: the code makes no access that its size does not divide.
set(RF_CPU_FLAGS -mcpu=arm1136jf-s -marm -mfloat-abi=soft -mno-unaligned-access)
set(RF_FREESTANDING -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-use-cxa-atexit -ffunction-sections -fdata-sections)
set(RF_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/bld/ramflasher.ld)

# Start-up code, and the package header's text part, which every program's header needs.
file(GLOB RF_START_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bld/*.S)
list(APPEND RF_START_SOURCES ${CMAKE_SOURCE_DIR}/images/package.S)

# The embedded images: the host build makes <name>.img in RAMFLASHER_IMAGE_DIR for every
# partition of RAMFLASHER_IMAGE_LIST (comma-separated); images.S includes each of them.
set(RAMFLASHER_IMAGE_DIR "" CACHE PATH "directory of the images to embed")
set(RAMFLASHER_IMAGE_LIST "" CACHE STRING "partitions whose image is embedded, comma-separated")
string(REPLACE "," ";" rf_image_names "${RAMFLASHER_IMAGE_LIST}")
set(rf_image_defs "")
set(rf_image_files "")
foreach(name ${rf_image_names})
  string(TOUPPER ${name} upper)
  set(file ${RAMFLASHER_IMAGE_DIR}/${name}.img)
  list(APPEND rf_image_defs "RF_IMAGE_${upper}=\"${file}\"")
  list(APPEND rf_image_files ${file})
endforeach()
set(RF_IMAGE_SOURCE ${CMAKE_SOURCE_DIR}/images/images.S)
# The assembler reads the image files itself, so they are named as its dependencies.
set_source_files_properties(${RF_IMAGE_SOURCE} PROPERTIES
  COMPILE_DEFINITIONS "${rf_image_defs}" OBJECT_DEPENDS "${rf_image_files}")
file(GLOB RF_TARGET_PLATFORM CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/target/*.cpp)

function(rf_arm_program name)
  add_executable(${name}.elf ${ARGN})
  target_include_directories(${name}.elf PRIVATE ${RF_FIRMWARE_INCLUDES} ${CMAKE_SOURCE_DIR}/platform/target)
  target_compile_options(${name}.elf PRIVATE ${RF_CPU_FLAGS} $<$<COMPILE_LANGUAGE:CXX,C>:${RF_FREESTANDING}>
    -Wall -Wextra -O2 -g)
  target_link_options(${name}.elf PRIVATE ${RF_CPU_FLAGS} -nostdlib -nostartfiles
    -T ${RF_LINKER_SCRIPT} -Wl,--gc-sections -Wl,-Map=${name}.map -Wl,--no-warn-rwx-segments)
  target_link_libraries(${name}.elf PRIVATE -Wl,--start-group c gcc -Wl,--end-group)
  set_target_properties(${name}.elf PROPERTIES LINK_DEPENDS ${RF_LINKER_SCRIPT})
  add_custom_command(TARGET ${name}.elf POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}.elf> ${name}.bin
    BYPRODUCTS ${name}.bin)
endfunction()

rf_arm_program(ramflasher ${RF_START_SOURCES} ${RF_IMAGE_SOURCE} ${RF_FIRMWARE_SOURCES} ${RF_TARGET_PLATFORM})

# The same program with the board tests' package of faulty image headers
# (RAMFLASHER_BADHDR_DIR, RAMFLASHER_BADHDR_LIST as above). Its image source is a copy,
# so that it carries image definitions of its own.
set(RAMFLASHER_BADHDR_DIR "" CACHE PATH "directory of the test package's images")
set(RAMFLASHER_BADHDR_LIST "" CACHE STRING "partitions of the test package, comma-separated")
if(NOT RAMFLASHER_BADHDR_DIR STREQUAL "")
  string(REPLACE "," ";" rf_badhdr_names "${RAMFLASHER_BADHDR_LIST}")
  set(rf_badhdr_defs "")
  set(rf_badhdr_files "")
  foreach(name ${rf_badhdr_names})
    string(TOUPPER ${name} upper)
    list(APPEND rf_badhdr_defs "RF_IMAGE_${upper}=\"${RAMFLASHER_BADHDR_DIR}/${name}.img\"")
    list(APPEND rf_badhdr_files ${RAMFLASHER_BADHDR_DIR}/${name}.img)
  endforeach()
  set(RF_BADHDR_SOURCE ${CMAKE_BINARY_DIR}/badhdr_images.S)
  configure_file(${RF_IMAGE_SOURCE} ${RF_BADHDR_SOURCE} COPYONLY)
  set_source_files_properties(${RF_BADHDR_SOURCE} PROPERTIES
    COMPILE_DEFINITIONS "${rf_badhdr_defs}" OBJECT_DEPENDS "${rf_badhdr_files}")
  rf_arm_program(ramflasher-badhdr ${RF_START_SOURCES} ${RF_BADHDR_SOURCE} ${RF_FIRMWARE_SOURCES}
    ${RF_TARGET_PLATFORM})
endif()

# The probe: the same start-up and drivers with a test main in place of the programmer's,
# for board tests of the start-up (MMU, stacks, .bss, entry modes).
file(GLOB RF_PROBE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/board/guest/*.cpp)
set(RF_PROBE_FIRMWARE ${RF_FIRMWARE_SOURCES})
list(FILTER RF_PROBE_FIRMWARE EXCLUDE REGEX "/programmer/main\\.cpp$")
if(RF_PROBE_SOURCES)
  rf_arm_program(board-probe ${RF_START_SOURCES} ${RF_PROBE_FIRMWARE} ${RF_TARGET_PLATFORM} ${RF_PROBE_SOURCES})
  # The probe without a symbol table (so without ARM mapping symbols), as a host may be
  # given it: the board must check it as it checks the probe.
  add_custom_command(TARGET board-probe.elf POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --strip-all $<TARGET_FILE:board-probe.elf> board-probe-stripped.elf
    BYPRODUCTS board-probe-stripped.elf)
endif()
