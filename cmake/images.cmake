# The firmware images the ARM program carries, made in the host build before the program
# links. Every image ends up as ${RF_IMAGE_DIR}/<name>.img (header and body): either
# generated from the default package below with the host tools, or copied from a ready
# image that RAMFLASHER_IMAGE_<name> names.
#
#   RAMFLASHER_IMAGES        the partitions that get an image; empty links none
#   RAMFLASHER_IMAGE_<name>  a ready image (for example made by rfimage) for <name>,
#                            absolute or relative to the source tree

set(RF_DEFAULT_IMAGES bst bld hal pri rom dsp)
set(RAMFLASHER_IMAGES "${RF_DEFAULT_IMAGES}" CACHE STRING
  "partitions whose image the program carries (bst bld hal pba pri sec bak rmd rom dsp lnx swp add adc)")
set(RF_IMAGE_DIR ${CMAKE_BINARY_DIR}/images)

# The image partitions in id order; ptb (id 1) holds the partition table and never an image.
set(RF_IMAGE_PARTS bst ptb bld hal pba pri sec bak rmd rom dsp lnx swp add adc)

# Default package: the header values of each image and the CRC-32 its stand-in body is
# steered to.   crc32       version  date      img_len   mem_addr    flag  bst_count
set(RF_DEFAULT_bst 0x61d63dce 1.3      2016/3/4  0x800     0           0x1   1)
set(RF_DEFAULT_bld 0x15230afe 1.3      2016/3/4  0x1ed94   0xc0000000  0     0)
set(RF_DEFAULT_hal 0xc2fae769 5.1      2016/3/4  0xe9dc    0xc00a0000  0     0)
set(RF_DEFAULT_pri 0xab722dd9 0.1      2016/3/4  0x5fa004  0xc0100000  0     0)
set(RF_DEFAULT_rom 0x48bebfdb 2.0      2016/3/4  0x222800  0           0x1   0)
set(RF_DEFAULT_dsp 0x2d3f20fc 0.1      2016/3/4  0x3f9000  0xc66fffb0  0     0)

set(RF_IMAGE_FILES "")
set(RF_LINKED_IMAGES "")
set(RF_DEFAULT_PACKAGE ON)
set(RF_IMAGE_CHOICES ${RF_IMAGE_PARTS})
list(REMOVE_ITEM RF_IMAGE_CHOICES ptb)
string(REPLACE ";" " " RF_IMAGE_CHOICES "${RF_IMAGE_CHOICES}")
foreach(name ${RAMFLASHER_IMAGES})
  list(FIND RF_IMAGE_PARTS ${name} id)
  if(id LESS 0 OR name STREQUAL "ptb")
    message(FATAL_ERROR "RAMFLASHER_IMAGES: '${name}' is not an image partition (${RF_IMAGE_CHOICES})")
  endif()
  if(name IN_LIST RF_LINKED_IMAGES)
    message(FATAL_ERROR "RAMFLASHER_IMAGES names '${name}' twice")
  endif()
  list(APPEND RF_LINKED_IMAGES ${name})
  set(img ${RF_IMAGE_DIR}/${name}.img)
  if(NOT "${RAMFLASHER_IMAGE_${name}}" STREQUAL "")
    get_filename_component(ready "${RAMFLASHER_IMAGE_${name}}" ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
    if(NOT EXISTS "${ready}" OR IS_DIRECTORY "${ready}")
      message(FATAL_ERROR "RAMFLASHER_IMAGE_${name}: no image file '${ready}'")
    endif()
    add_custom_command(OUTPUT ${img}
      COMMAND ${CMAKE_COMMAND} -E copy "${ready}" ${img}
      DEPENDS "${ready}"
      COMMENT "Taking image ${name} from ${ready}")
    set(RF_DEFAULT_PACKAGE OFF)
  elseif(DEFINED RF_DEFAULT_${name})
    list(GET RF_DEFAULT_${name} 0 crc)
    list(GET RF_DEFAULT_${name} 1 ver)
    list(GET RF_DEFAULT_${name} 2 date)
    list(GET RF_DEFAULT_${name} 3 len)
    list(GET RF_DEFAULT_${name} 4 addr)
    list(GET RF_DEFAULT_${name} 5 flag)
    list(GET RF_DEFAULT_${name} 6 count)
    set(container "")
    if(name STREQUAL "bst")
      set(container --bst-count ${count})
    endif()
    set(body ${RF_IMAGE_DIR}/${name}.body)
    add_custom_command(OUTPUT ${body}
      COMMAND rfbody --seed ${id} --crc32 ${crc} ${len} ${body}
      DEPENDS rfbody
      COMMENT "Generating the body of image ${name}")
    add_custom_command(OUTPUT ${img}
      COMMAND rfimage --part ${name} --ver-num ${ver} --ver-date ${date} --mem-addr ${addr}
              --flag ${flag} ${container} ${body} ${img}
      DEPENDS rfimage ${body}
      COMMENT "Building image ${name}")
  else()
    message(FATAL_ERROR "RAMFLASHER_IMAGES: no default image for '${name}'; "
      "give a ready one with -DRAMFLASHER_IMAGE_${name}=PATH")
  endif()
  list(APPEND RF_IMAGE_FILES ${img})
endforeach()

foreach(name ${RF_IMAGE_PARTS})
  if(NOT "${RAMFLASHER_IMAGE_${name}}" STREQUAL "" AND NOT name IN_LIST RF_LINKED_IMAGES)
    message(WARNING "RAMFLASHER_IMAGE_${name} is set, but ${name} is not in RAMFLASHER_IMAGES: not linked")
  endif()
endforeach()
list(SORT RF_LINKED_IMAGES)
set(RF_SORTED_DEFAULT ${RF_DEFAULT_IMAGES})
list(SORT RF_SORTED_DEFAULT)
if(NOT RF_LINKED_IMAGES STREQUAL RF_SORTED_DEFAULT)
  set(RF_DEFAULT_PACKAGE OFF)
endif()

file(MAKE_DIRECTORY ${RF_IMAGE_DIR})
add_custom_target(rf_images DEPENDS ${RF_IMAGE_FILES})
# For the target build's command line: the list without semicolons.
string(REPLACE ";" "," RF_IMAGE_LIST_ARG "${RF_LINKED_IMAGES}")

# A test package for the board tests, the images made with the same tools: a valid bst,
# then one image for each check of the header, each with one field wrong.
#   name  rfimage partition  body length  the wrong field
set(RF_BADHDR_bst bst 0x800  "")
set(RF_BADHDR_bld bld 0x1000 "--set;magic=0x12345678")
set(RF_BADHDR_hal hal 0x1000 "--set;ver_num=0")
set(RF_BADHDR_pri pri 0x1000 "--set;ver_date=0")
set(RF_BADHDR_rom rom 0x1000 "--set;crc32=0xdeadbeef")
set(RF_BADHDR_dsp dsp 0x1000 "--set;img_len=0x1001")   # one byte past its package
set(RF_BADHDR_lnx bld 0x1000 "")                        # lnx takes no image at all
set(RF_BADHDR_IMAGES bst bld hal pri rom dsp lnx)
set(RF_BADHDR_DIR ${CMAKE_BINARY_DIR}/images-badhdr)
file(MAKE_DIRECTORY ${RF_BADHDR_DIR})
set(RF_BADHDR_FILES "")
foreach(name ${RF_BADHDR_IMAGES})
  list(GET RF_BADHDR_${name} 0 part)
  list(GET RF_BADHDR_${name} 1 len)
  list(SUBLIST RF_BADHDR_${name} 2 -1 fault)
  list(FIND RF_IMAGE_PARTS ${name} id)
  set(body ${RF_BADHDR_DIR}/${name}.body)
  set(img ${RF_BADHDR_DIR}/${name}.img)
  add_custom_command(OUTPUT ${img}
    COMMAND rfbody --seed ${id} --crc32 0x1234 ${len} ${body}
    COMMAND rfimage --part ${part} --ver-num 1.0 --ver-date 2020/1/2 ${fault} ${body} ${img}
    DEPENDS rfbody rfimage
    COMMENT "Building test image ${name}")
  list(APPEND RF_BADHDR_FILES ${img})
endforeach()
add_custom_target(rf_badhdr_images DEPENDS ${RF_BADHDR_FILES})
string(REPLACE ";" "," RF_BADHDR_LIST_ARG "${RF_BADHDR_IMAGES}")
