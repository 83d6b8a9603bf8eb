; host: a CP/M program that loads plugins, module files read from disk at
; run time, side by side below the BDOS, and calls each with a table of
; services of its own.  A plain program at 0x0100, not a module:
;
;   HOST NAME [NAME]
;
; loads NAME.DLL (the type .DLL unless given, a drive prefix allowed: the
; command interpreter's FCBs at 0x5C and 0x6C), the first at the highest
; page where its code and bmap end at or below the BDOS, the second at the
; highest page below the first; then calls each at its entry, page * 256 +
; 16, in turn, and ends with a warm boot (the plugins may have overwritten
; the command interpreter):
;
;   A>c:host c:greet c:primes
;   host: BDOS at E406
;   host: C:GREET.DLL at page E2
;   host: C:PRIMES.DLL at page E0
;   greet: running at page E2
;   Your name? Ada
;   Hello, Ada!
;   host: C:GREET.DLL returned after 5 service calls
;   ...
;
; A plugin is called with HL = host_table (0x0103, right after the first
; jump), SP on the host's stack with at least plugin_stack bytes free below
; the return address, and may change every register.  It returns with carry set and HL a value for the host
; to print, or with carry clear.  It finds its services in the table:
;
;   +0  "HT"          the table's signature
;   +2  host_version  a word: 1, the services below
;   +4  JP print_text    DE: text ending in "$"
;   +7  JP print_char    A: the character
;   +10 JP read_line     DE: a buffer as for BDOS function 10 (maximum,
;                        count, text); reads a line, ends it on the console
;                        with a new line; A: the count
;   +13 JP print_number  HL: in decimal, without leading zeros
;   +16 JP print_hex     A: in two hexadecimal digits
;
; Each service keeps every register but AF (IX, IY and the alternate set
; included), which the BDOS under it does not.  The host counts the calls.
;
; Errors: each prints one line and ends with a warm boot before any plugin
; runs: no name given; a plugin that cannot be loaded, its name and why:
; "not found", "read error", "cut off" (shorter than its header says),
; "no code" (the empty module), "too large" (for the memory between the
; host's buffer and the limit), "damaged" (refused by vorska_load).
;
; Memory: the host and its stack from 0x0100 to host_end; from there on,
; the buffer the plugin files are read into, up to the limit; the plugins.
;
; Assembled with pasmo, which needs the loader's directory on its include
; path:   pasmo -I ../../loader --bin host.asm host.com

        ORG     #0100

bdos            equ     5
bdos_at         equ     6               ; the BDOS address: the top of memory
warm_boot       equ     0
cmd_fcb1        equ     #5C             ; the command's first name, parsed
cmd_fcb2        equ     #6C             ; its second name
c_write         equ     2
c_print         equ     9
c_read_line     equ     10
entry_offset    equ     16              ; a module's entry: after its prefix
host_version    equ     1
plugins_max     equ     2               ; the names the command's FCBs hold
fcb_size        equ     36
fcb_name_size   equ     12              ; drive, name, type
fcb_type        equ     9
p_page          equ     fcb_size        ; a plugin: its FCB, then its page
plugin_size     equ     fcb_size + 1
host_stack      equ     256
plugin_stack    equ     192

        jp      start

host_table:
        db      "HT"
        dw      host_version
        jp      pub_print_text
        jp      pub_print_char
        jp      pub_read_line
        jp      pub_print_number
        jp      pub_print_hex

start:  ld      sp,stack_top
        ld      hl,cmd_fcb1
        ld      de,plugins
        call    take_name
        ld      de,m_usage
        jp      z,fail
        ld      hl,cmd_fcb2
        ld      de,plugins + plugin_size
        call    take_name
        ld      a,plugins_max
        jr      nz,counted
        dec     a
counted:
        ld      (plugin_count),a
        ld      de,m_host
        call    print_text
        ld      de,m_bdos
        call    print_text
        ld      hl,(bdos_at)
        ld      (limit),hl
        ld      a,h
        call    print_hex
        ld      a,l
        call    print_hex
        call    crlf

; Each plugin loaded at the highest page below the last one's (below the
; BDOS for the first).
        ld      ix,plugins
        ld      a,(plugin_count)
        ld      b,a
load_next:
        push    bc
        push    ix
        pop     de              ; DE: the plugin's FCB
        ld      hl,(limit)
        push    ix
        call    load_plugin
        pop     ix
        jp      c,load_failed
        ld      (ix + p_page),a
        ld      h,a
        ld      l,0
        ld      (limit),hl
        call    print_plugin
        ld      de,m_page
        call    print_text
        ld      a,(ix + p_page)
        call    print_hex
        call    crlf
        ld      de,plugin_size
        add     ix,de
        pop     bc
        djnz    load_next

; Each plugin called in turn, with the table of services.
        ld      ix,plugins
        ld      a,(plugin_count)
        ld      b,a
call_next:
        push    bc
        push    ix
        ld      hl,0
        ld      (calls),hl
        ld      h,(ix + p_page)
        ld      l,entry_offset
        ld      (plugin_entry),hl
        ld      hl,host_table
        call    call_plugin
        pop     ix
        ld      (result),hl
        push    af              ; carry: a result
        call    print_plugin
        ld      de,m_returned
        call    print_text
        pop     af
        jr      nc,no_result
        ld      a,' '
        call    print_char
        ld      hl,(result)
        call    print_number
no_result:
        ld      de,m_after
        call    print_text
        ld      hl,(calls)
        call    print_number
        ld      de,m_calls
        call    print_text
        ld      de,plugin_size
        add     ix,de
        pop     bc
        djnz    call_next
        jp      warm_boot

; A plugin that could not be loaded: its name and why.  In: DE the text.
load_failed:
        push    de
        call    print_plugin
        ld      de,m_colon
        call    print_text
        pop     de
fail:   call    print_text
        call    crlf
        jp      warm_boot

; The plugin's entry with HL as given; its RET comes back to the caller.
call_plugin:
        push    hl
        ld      hl,(plugin_entry)
        ex      (sp),hl
        ret

; take_name: copies the name of the command's FCB at HL into the plugin's
; FCB at DE (drive, name and type; the rest zero), the type DLL when none
; is given.  Z when the name is blank.
take_name:
        push    de
        ld      bc,fcb_name_size
        ldir
        xor     a
        ld      b,fcb_size - fcb_name_size
take_zero:
        ld      (de),a
        inc     de
        djnz    take_zero
        pop     hl
        inc     hl
        ld      a,(hl)          ; the name's first character
        cp      ' '
        ret     z
        ld      de,fcb_type - 1
        add     hl,de
        ld      a,(hl)
        cp      ' '
        jr      nz,take_typed
        ex      de,hl
        ld      hl,dll_type
        ld      bc,3
        ldir
take_typed:
        or      1               ; NZ: a name
        ret

; print_plugin: "host: " and the name of the plugin whose FCB is at IX,
; as D:NAME.TYP (the drive only when one was given).
print_plugin:
        ld      de,m_host
        call    print_text
        push    ix
        pop     hl
        ld      a,(hl)
        or      a
        jr      z,print_plugin_name
        add     a,'A' - 1
        call    print_char
        ld      a,':'
        call    print_char
print_plugin_name:
        inc     hl
        ld      b,8
        call    print_field
        ld      a,'.'
        call    print_char
        ld      b,3
; print_field: the B characters at HL up to the first blank; HL past them.
print_field:
        ld      a,(hl)
        inc     hl
        and     7Fh             ; without the attribute bit
        cp      ' '
        call    nz,print_char
        djnz    print_field
        ret

; ---------------------------------------------------------------- services

; The entries of the table: each counts the call and goes to the service.
pub_print_text:
        call    count_call
        jr      print_text
pub_print_char:
        call    count_call
        jr      print_char
pub_read_line:
        call    count_call
        jr      read_line
pub_print_number:
        call    count_call
        jr      print_number
pub_print_hex:
        call    count_call
        jr      print_hex

; count_call: one more call of a service; keeps every register and flag.
count_call:
        push    hl
        ld      hl,(calls)
        inc     hl
        ld      (calls),hl
        pop     hl
        ret

; The services; each keeps every register but AF.
print_text:
        ld      a,c_print
        jr      bdos_kept

print_char:
        push    de
        ld      e,a
        ld      a,c_write
        call    bdos_kept
        pop     de
        ret

read_line:
        ld      a,c_read_line
        call    bdos_kept
        call    crlf
        push    hl
        ld      h,d
        ld      l,e
        inc     hl
        ld      a,(hl)          ; the count
        pop     hl
        ret

crlf:   push    de
        ld      de,m_crlf
        call    print_text
        pop     de
        ret

print_hex:
        push    af
        rrca
        rrca
        rrca
        rrca
        call    print_digit
        pop     af
print_digit:
        and     0Fh
        add     a,90h           ; 0-9 to 90-99, A-F to 9A-9F and a carry
        daa
        adc     a,40h
        daa
        jr      print_char

print_number:
        push    bc
        push    de
        push    hl
        ld      b,0             ; B: not 0 once a digit is printed
        ld      de,-10000
        call    decimal_digit
        ld      de,-1000
        call    decimal_digit
        ld      de,-100
        call    decimal_digit
        ld      de,-10
        call    decimal_digit
        ld      a,l
        add     a,'0'
        call    print_char
        pop     hl
        pop     de
        pop     bc
        ret

; decimal_digit: the digit of HL for the power of ten -DE, HL less it,
; printed unless it is a leading zero (B 0).
decimal_digit:
        ld      a,'0' - 1
decimal_count:
        inc     a
        add     hl,de
        jr      c,decimal_count
        sbc     hl,de           ; the last subtraction undone (carry clear)
        cp      '0'
        jr      nz,decimal_print
        inc     b
        dec     b
        ret     z
decimal_print:
        ld      b,a
        jr      print_char

; bdos_kept: the BDOS function A with DE; A as the BDOS gives it back, every
; other register kept (F excepted).  18 bytes of stack and the BDOS's own.
bdos_kept:
        push    bc
        push    de
        push    hl
        push    ix
        push    iy
        exx
        push    bc
        push    de
        push    hl
        exx
        ex      af,af'
        push    af
        ex      af,af'
        ld      c,a
        call    bdos
        ex      af,af'          ; the result kept in AF'
        pop     af
        ex      af,af'          ; AF' as it was, AF the result
        exx
        pop     hl
        pop     de
        pop     bc
        exx
        pop     iy
        pop     ix
        pop     hl
        pop     de
        pop     bc
        ret

; ------------------------------------------------------------- loading

; load_plugin: the module file of the FCB at DE loaded at the highest page
; where its code and bmap end at or below HL.  Out: carry clear and A the
; page; or carry set and DE a text ending in "$" that says why not.
c_open          equ     15
c_close         equ     16
c_read          equ     20
c_set_dma       equ     26
record_size     equ     128
load_plugin:
        ld      (lp_limit),hl
        ld      (lp_fcb),de
        ld      a,c_open
        call    bdos_kept
        inc     a
        ld      de,m_not_found
        scf
        ret     z
        ld      hl,host_end
lp_read:
        ld      (lp_at),hl
        ld      de,record_size
        add     hl,de
        ex      de,hl
        ld      hl,(lp_limit)
        sbc     hl,de           ; no room for one more record below the limit
        ld      de,m_too_large
        ret     c
        ld      de,(lp_at)
        ld      a,c_set_dma
        call    bdos_kept
        ld      de,(lp_fcb)
        ld      a,c_read
        call    bdos_kept
        or      a
        jr      nz,lp_read_end
        ld      hl,(lp_at)
        ld      de,record_size
        add     hl,de
        jr      lp_read
lp_read_end:
        dec     a
        ld      de,m_read_error
        scf
        ret     nz
        ld      de,(lp_fcb)
        ld      a,c_close
        call    bdos_kept
        ld      hl,(lp_at)
        ld      de,host_end
        or      a
        sbc     hl,de
        ld      de,m_cut
        scf
        ret     z
        ld      hl,(host_end + 2)
        ld      de,host_end
        add     hl,de
        ld      de,m_cut
        ret     c
        ex      de,hl
        ld      hl,(lp_at)
        sbc     hl,de
        ld      de,m_cut
        ret     c
        ld      hl,(host_end + 4)
        ld      a,h
        or      l
        ld      de,m_empty
        scf
        ret     z
        ld      de,(host_end + 6)
        add     hl,de
        ld      de,m_too_large
        ret     c
        ex      de,hl
        ld      hl,(lp_limit)
        or      a
        sbc     hl,de
        ld      de,m_too_large
        ret     c
        ld      l,0
        ld      de,(lp_at)
        sbc     hl,de
        add     hl,de
        ld      de,m_too_large
        ret     c
        ld      a,h
        ld      hl,host_end
        call    vorska_load
        ld      a,h
        ret     nc
        ld      de,m_damaged
        ret
lp_limit:
        dw      0
lp_fcb: dw      0
lp_at:  dw      0
m_not_found:
        db      "not found$"
m_read_error:
        db      "read error$"
m_cut:  db      "cut off$"
m_too_large:
        db      "too large$"
m_damaged:
        db      "damaged$"
m_empty:
        db      "no code$"

        INCLUDE "vorska_load.a"

dll_type:
        db      "DLL"
m_usage:
        db      "host: name one or two plugins: HOST NAME [NAME]$"
m_host: db      "host: $"
m_bdos: db      "BDOS at $"
m_page: db      " at page $"
m_returned:
        db      " returned$"
m_after:
        db      " after $"
m_calls:
        db      " service calls"
m_crlf: db      13, 10, "$"
m_colon:
        db      ": $"

plugin_count:
        db      0
limit:  dw      0               ; the next plugin ends at or below it
plugin_entry:
        dw      0
result: dw      0
calls:  dw      0               ; of services, by the plugin running
plugins:
        ds      plugins_max * plugin_size
        ds      host_stack
stack_top:
host_end:                       ; free memory from here to the BDOS
