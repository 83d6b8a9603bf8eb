; rsxcall: a CP/M 3 program that calls the RSX of where_rsx through the
; BDOS (function 60, RSX function 57h) and prints what it answers:
;
;   rsxcall: RSX module at D100, page D1
;   pointers D100 D110 D1FF D2A5
;
; or "rsxcall: no RSX answered" when function 60 comes back with L = FFh,
; as CP/M 3 gives it back when no RSX takes the call (a module's address
; has L = 0).  A plain program at 0x0100, not a module:
;
;   pasmo --bin rsxcall.asm rsxcall.com

        ORG     #0100

bdos    equ     5
c_write equ     2
c_print equ     9
call_rsx equ    60

start:  ld      c,call_rsx
        ld      de,parameters
        call    bdos
        ld      (answer),hl
        ld      a,l
        inc     a
        ld      de,m_none
        jr      z,leave
        ld      de,m_answer
        call    print
        ld      hl,(answer)
        call    word
        ld      de,m_page
        call    print
        ld      a,(buffer)
        call    byte
        ld      de,m_pointers
        call    print
        ld      hl,buffer + 1
        ld      b,4
each:   push    bc
        ld      e,(hl)
        inc     hl
        ld      d,(hl)
        inc     hl
        push    hl
        push    de
        ld      e,' '
        ld      c,c_write
        call    bdos
        pop     hl
        call    word
        pop     hl
        pop     bc
        djnz    each
        ld      de,m_end
leave:  call    print
        jp      0

; word: HL as four hexadecimal digits; byte: A as two; digit: the low
; four bits of A as one.  None keeps a register.
word:   push    hl
        ld      a,h
        call    byte
        pop     hl
        ld      a,l
byte:   push    af
        rra
        rra
        rra
        rra
        call    digit
        pop     af
digit:  and     0Fh
        cp      10
        jr      c,decimal
        add     a,'A' - '0' - 10
decimal:
        add     a,'0'
        ld      e,a
        ld      c,c_write
        jp      bdos

print:  ld      c,c_print
        jp      bdos

parameters:
        db      57h, 1
        dw      buffer
buffer: ds      9
answer: dw      0
m_none: db      "rsxcall: no RSX answered", 13, 10, "$"
m_answer:
        db      "rsxcall: RSX module at $"
m_page: db      ", page $"
m_pointers:
        db      13, 10, "pointers$"
m_end:  db      13, 10, "$"
