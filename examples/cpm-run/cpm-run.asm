; cpm-run: a CP/M program that carries the module hello.dll, loads it with
; vorska_load at the highest page below the BDOS where its code and its
; bmap fit, calls its entry and goes back to CP/M.
;
; Assembled with pasmo at 0x0100; it INCLUDEs the loader and INCBINs the
; module, so pasmo needs both directories on its include path:
;
;   pasmo -I ../../loader -I ../hello --bin cpm-run.asm cpm-run.com
;
; The module may overwrite the CCP, which lies just below the BDOS, so the
; program ends with a warm boot (a jump to 0x0000), which loads the CCP
; anew.

        ORG     #0100

bdos            equ     5
bdos_base       equ     6               ; the BDOS address: the top of memory
c_print         equ     9
warm_boot       equ     0
entry_offset    equ     16              ; a module's entry: the first byte after its prefix

start:  ld      sp,stack_top
        ld      hl,(module + 4)         ; code_size
        ld      de,(module + 6)         ; bmap_size
        add     hl,de
        ex      de,hl                   ; DE: the bytes the module takes
        ld      hl,(bdos_base)
        or      a
        sbc     hl,de                   ; the lowest start that reaches the BDOS
        jr      c,no_room
        ld      a,h                     ; the page at or below it
        cp      program_end_page
        jr      c,no_room               ; it would overwrite this program
        ld      hl,module
        call    vorska_load
        jr      c,load_failed
        ld      de,entry_offset
        add     hl,de
        call    call_hl
        jp      warm_boot

load_failed:
        add     a,'0'
        ld      (m_code),a
        ld      de,m_failed
        jr      print_and_leave
no_room:
        ld      de,m_no_room
print_and_leave:
        ld      c,c_print
        call    bdos
        jp      warm_boot

call_hl:
        jp      (hl)

        INCLUDE "vorska_load.a"

m_failed:
        db      "cpm-run: load error "
m_code: db      "?", 13, 10, "$"
m_no_room:
        db      "cpm-run: no room for the module", 13, 10, "$"

module:
        INCBIN  "hello.dll"

        ds      32                      ; the stack
stack_top:
program_end_page equ ($ + 255) / 256
