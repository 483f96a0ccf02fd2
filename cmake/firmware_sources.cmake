# The firmware's own sources, shared by the target and the host build. Start-up assembly
# (bld/*.S) and the CPU-register backends (platform/target, platform/host) are chosen by
# each build.
set(RF_FIRMWARE_DIRS bld clock nand programmer sector_media images)
set(RF_FIRMWARE_SOURCES "")
foreach(dir ${RF_FIRMWARE_DIRS})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(APPEND RF_FIRMWARE_SOURCES ${srcs})
endforeach()
set(RF_FIRMWARE_INCLUDES ${CMAKE_SOURCE_DIR})
