@ The partition images the build embeds. Each goes into its own section .images.NN, NN
@ being its partition id, so that the linker script lays them out in id order, each on
@ a 0x800 boundary from the load address. The build defines RF_IMAGE_<NAME> as the path
@ of every image it links (header and body, as made by rfimage).

        .macro rf_image id, tag, file
        .section .images.\id, "a", %progbits
        .balign 0x800
        .global begin_\tag\()_image
        .global end_\tag\()_image
begin_\tag\()_image:
        .incbin "\file"
end_\tag\()_image:
        .endm

#ifdef RF_IMAGE_BST
        rf_image 00, bst, RF_IMAGE_BST
#endif
#ifdef RF_IMAGE_BLD
        rf_image 02, bld, RF_IMAGE_BLD
#endif
#ifdef RF_IMAGE_HAL
        rf_image 03, hal, RF_IMAGE_HAL
#endif
#ifdef RF_IMAGE_PBA
        rf_image 04, pba, RF_IMAGE_PBA
#endif
#ifdef RF_IMAGE_PRI
        rf_image 05, kernel, RF_IMAGE_PRI
#endif
#ifdef RF_IMAGE_SEC
        rf_image 06, secondary, RF_IMAGE_SEC
#endif
#ifdef RF_IMAGE_BAK
        rf_image 07, backup, RF_IMAGE_BAK
#endif
#ifdef RF_IMAGE_RMD
        rf_image 08, ramdisk, RF_IMAGE_RMD
#endif
#ifdef RF_IMAGE_ROM
        rf_image 09, romfs, RF_IMAGE_ROM
#endif
#ifdef RF_IMAGE_DSP
        rf_image 10, dsp, RF_IMAGE_DSP
#endif
#ifdef RF_IMAGE_LNX
        rf_image 11, lnx, RF_IMAGE_LNX
#endif
#ifdef RF_IMAGE_SWP
        rf_image 12, swp, RF_IMAGE_SWP
#endif
#ifdef RF_IMAGE_ADD
        rf_image 13, add, RF_IMAGE_ADD
#endif
#ifdef RF_IMAGE_ADC
        rf_image 14, adc, RF_IMAGE_ADC
#endif
