@ The command line of the package header: 1024 bytes, NUL-padded. The linker script
@ builds the rest of the header and places this text at its offset 0x224.

        .section .package_header.cmdline, "a", %progbits
        .global package_cmdline
package_cmdline:
        .ascii "dcf_itm=disable"
        .fill 1024 - (. - package_cmdline), 1, 0
