@ Program head and reset code: the first 0x1e0 bytes of the image at 0xc0100000.
@
@ The host starts the program at its first word and, after the closing breakpoint,
@ finds the result record through the word at offset 0x40. mmu_init (bld/mmu.cpp) is
@ linked directly behind this section, at offset 0x1e0.

        .syntax unified
        .arm
        .section .text.run_once, "ax", %progbits
        .balign 4

        .global run_once
        .global program_head
        .global ramflasher_result_address
        .global ramflasher_command_address
        .global reset
        .global done
        .global firmware_start
        .global bss_start
        .global bss_end
        .global und_stack_start
        .global abt_stack_start
        .global irq_stack_start
        .global fiq_stack_start
        .global svc_stack_start
        .global sys_stack_start

@ Processor modes and status bits.
        .equ MODE_MASK, 0x1f
        .equ MODE_FIQ, 0x11
        .equ MODE_IRQ, 0x12
        .equ MODE_SVC, 0x13
        .equ MODE_ABT, 0x17
        .equ MODE_SYS, 0x1f

@ Control register bits.
        .equ CTRL_MMU, 1 << 0
        .equ CTRL_ICACHE, 1 << 12

@ Domain access control: domain 0 client, domains 1-15 no access.
        .equ DACR_DOMAIN0_CLIENT, 1

        .type run_once, %object
run_once:
program_head:
@ 0x00: exception vectors. Each loads the pc from the address table at 0x1c0 + 4*k
@ (0x1b8 + 8 bytes of pipeline ahead of the instruction).
        .rept 8
        .word 0xe59ff1b8
        .endr
@ 0x20
        .rept 8
        .word 0xe1a00000
        .endr
@ 0x40: where the host finds the result record.
ramflasher_result_address:
        .word __ramflasher_result
        .rept 3
        .word 0xe1a00000
        .endr
@ 0x50: the host's command area (the program never reads it).
ramflasher_command_address:
        .word __ramflasher_command
        .rept 3
        .word 0xe1a00000
        .endr

@ 0x60
        .type reset, %function
reset:
        @ Instruction cache on, MMU off; every other control bit stays as the host left it.
        mrc     p15, 0, r0, c1, c0, 0
        orr     r0, r0, #CTRL_ICACHE
        bic     r0, r0, #CTRL_MMU
        mcr     p15, 0, r0, c1, c0, 0
        mov     r0, #DACR_DOMAIN0_CLIENT
        mcr     p15, 0, r0, c3, c0, 0

        mov     r0, #0
        mov     r1, #0
        mov     r2, #0
        mov     r3, #0
        mov     r4, #0
        mov     r5, #0
        mov     r6, #0
        mov     r7, #0
        mov     r8, #0
        mov     r9, #0
        mov     r10, #0
        mov     r11, #0
        mov     r12, #0

        @ Each mode: only the mode field changes, so the interrupt masks and the state
        @ bit stay as the host left them; the saved status gets the same value. The
        @ undefined-instruction mode is never entered.
        mrs     r0, cpsr
        bic     r0, r0, #MODE_MASK
        orr     r0, r0, #MODE_ABT
        msr     cpsr_c, r0
        msr     spsr_cxsf, r0
        ldr     sp, abt_stack_start
        mov     lr, #0

        bic     r0, r0, #MODE_MASK
        orr     r0, r0, #MODE_IRQ
        msr     cpsr_c, r0
        msr     spsr_cxsf, r0
        ldr     sp, irq_stack_start
        mov     lr, #0

        bic     r0, r0, #MODE_MASK
        orr     r0, r0, #MODE_FIQ
        msr     cpsr_c, r0
        msr     spsr_cxsf, r0
        ldr     sp, fiq_stack_start
        mov     lr, #0

        bic     r0, r0, #MODE_MASK
        orr     r0, r0, #MODE_SVC
        msr     cpsr_c, r0
        msr     spsr_cxsf, r0
        ldr     sp, svc_stack_start
        mov     lr, #0

        @ System mode has no saved status. Its r8-r12 are not the FIQ bank: when the
        @ host entered in FIQ mode, the clearing above did not reach them.
        bic     r0, r0, #MODE_MASK
        orr     r0, r0, #MODE_SYS
        msr     cpsr_c, r0
        mov     r8, #0
        mov     r9, #0
        mov     r10, #0
        mov     r11, #0
        mov     r12, #0
        ldr     sp, sys_stack_start
        mov     lr, #0

        bl      mmu_init
        bl      _Z14_enable_dcachev             @ _enable_dcache()

        @ Zero .bss word by word; the first word unconditionally.
        ldr     r0, bss_start
        ldr     r1, bss_end
        mov     r2, #0
1:      str     r2, [r0], #4
        cmp     r0, r1
        blo     1b

        bl      _Z9gpio_initv                   @ gpio_init()
        @ ip is the calls' scratch register: clear it again so that main starts with
        @ r8-r12 of system mode at 0, whatever mode the host entered in.
        mov     r12, #0
        bl      main                            @ result ignored

        .type done, %function
done:
        bkpt    #0

@ Bodies of the other exceptions. The processor takes its exceptions at the high
@ vector page, not here; these only stop the run should anything jump to them.
        .type undefined_instruction, %function
undefined_instruction:
        bkpt    #0
        .type software_interrupt, %function
software_interrupt:
        bkpt    #0
        .type prefetch_abort, %function
prefetch_abort:
        bkpt    #0
        .type data_abort, %function
data_abort:
        bkpt    #0
        .type not_used, %function
not_used:
        bkpt    #0
        .type irq, %function
irq:
        bkpt    #0
        .type fiq, %function
fiq:
        bkpt    #0

        .type firmware_start, %object
firmware_start:
        .word   run_once
        .type bss_start, %object
bss_start:
        .word   __bss_start
        .type bss_end, %object
bss_end:
        .word   __bss_end

@ The tops of the mode stacks (they grow downward), in the order undefined, abort,
@ IRQ, FIQ, supervisor, system.
        .type und_stack_start, %object
und_stack_start:
        .word   __und_stack_end
        .type abt_stack_start, %object
abt_stack_start:
        .word   __abt_stack_end
        .type irq_stack_start, %object
irq_stack_start:
        .word   __irq_stack_end
        .type fiq_stack_start, %object
fiq_stack_start:
        .word   __fiq_stack_end
        .type svc_stack_start, %object
svc_stack_start:
        .word   __svc_stack_end
        .type sys_stack_start, %object
sys_stack_start:
        .word   __sys_stack_end

@ 0x1c0: the address table the vectors load from. Assembly fails here if the code
@ above outgrows its place.
        .org    0x1c0, 0
vector_table:
        .word   reset
        .word   undefined_instruction
        .word   software_interrupt
        .word   prefetch_abort
        .word   data_abort
        .word   not_used
        .word   irq
        .word   fiq
@ 0x1e0: mmu_init follows (linker script).
