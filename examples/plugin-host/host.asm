; host: a CP/M program that loads plugins, module files read from disk at
; run time, side by side below the BDOS, and calls each with a table of
; services of its own.  A plain program at 0x0100, not a module:
;
;   HOST NAME [NAME...]
;
; loads the plugins NAME.DLL (the type .DLL unless given, a drive prefix
; allowed), at most plugins_max of them, with vorska_file: the first at
; the highest page where it fits below the BDOS's page, each next one at
; the highest page below the one before, none below the host's own end;
; then calls each at its entry, page * 256 + 16, in turn, and ends with a
; warm boot (the plugins may have overwritten the command interpreter):
;
;   A>c:host c:greet c:primes
;   host: BDOS at E406
;   host: C:GREET.DLL at page E1
;   host: C:PRIMES.DLL at page DE
;   greet: running at page E1
;   Your name? Ada
;   Hello, Ada!
;   host: C:GREET.DLL returned after 9 service calls
;   ...
;
; A plugin is called with HL = host_table (0x0103, right after the first
; jump), SP on the host's stack with at least plugin_stack bytes free below
; the return address, and may change every register.  It returns with
; carry set and HL a value for the host to print, or with carry clear.  It
; finds its services in the table:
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
; runs: no name given ("host: name the plugins: HOST NAME [NAME...]"), more
; than plugins_max; a word that is not a file name, or a plugin that
; cannot be loaded: "host: ", the word or the plugin's name, ": " and
; vorska_file's text, "damaged: " before the loader's codes 2 and 5 (as
; VRUN words them), for "too large for the memory given" ": N pages
; needed, M free".
;
; Memory: the host, its tables and its stack from 0x0100 to host_end; the
; plugins and the files vorska_file reads into the memory they are given,
; from host_end's page on.
;
; Assembled with pasmo, which needs the loader's directory on its include
; path:   pasmo -I ../../loader --bin host.asm host.com

        ORG     #0100

bdos            equ     5
bdos_at         equ     6               ; the BDOS address: the top of memory
warm_boot       equ     0
cmd_tail        equ     #80             ; the command's tail: length, text
c_write         equ     2
c_print         equ     9
c_read_line     equ     10
entry_offset    equ     16              ; a module's entry: after its prefix
host_version    equ     1
plugins_max     equ     4
tail_most       equ     127
fcb_size        equ     36
p_page          equ     fcb_size        ; a plugin: its FCB, then its page
plugin_size     equ     fcb_size + 1
host_stack      equ     256
plugin_stack    equ     192
first_page      equ     (host_end + 255) / 256  ; the lowest a plugin takes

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
        ld      hl,cmd_tail     ; the tail, to tail_text with a 0 after it
        ld      a,(hl)
        inc     hl
        ld      de,tail_text
        or      a
        jr      z,tail_copied   ; LDIR would copy 65536 bytes
        cp      tail_most + 1
        jr      c,tail_length
        ld      a,tail_most     ; no more than the tail's room
tail_length:
        ld      c,a
        ld      b,0
        ldir
tail_copied:
        xor     a
        ld      (de),a

; Each word of the tail a plugin's FCB.
        ld      hl,tail_text
        ld      de,plugins      ; DE: the next plugin's FCB
        xor     a
        ld      (plugin_count),a
name_next:
        ld      a,(hl)
        cp      ' '
        jr      nz,name_word
        inc     hl
        jr      name_next
name_word:
        or      a
        jr      z,named
        ld      a,(plugin_count)
        cp      plugins_max
        jr      c,name_room
        ld      de,m_too_many
        jp      fail
name_room:
        push    hl              ; the word, for its line when refused
        call    vorska_file_name
        jr      c,name_refused
        pop     af              ; the word's start, no longer needed
        ld      a,(plugin_count)
        inc     a
        ld      (plugin_count),a
        push    hl
        ld      hl,plugin_size
        add     hl,de
        ex      de,hl
        pop     hl
        jr      name_next
name_refused:
        pop     hl
        push    af
        ld      de,m_host
        call    print_text
print_word:
        ld      a,(hl)
        or      a
        jr      z,word_printed
        cp      ' '
        jr      z,word_printed
        call    print_char
        inc     hl
        jr      print_word
word_printed:
        pop     af
        jp      failed_because
named:  ld      a,(plugin_count)
        or      a
        ld      de,m_usage
        jp      z,fail
        ld      de,m_host
        call    print_text
        ld      de,m_bdos
        call    print_text
        ld      hl,(bdos_at)
        ld      a,h
        ld      (limit),a       ; the first plugin ends below the BDOS's page
        call    print_hex
        ld      a,l
        call    print_hex
        call    crlf

; Each plugin loaded at the highest page below the last one's.
        ld      ix,plugins
        ld      a,(plugin_count)
        ld      b,a
load_next:
        push    bc
        push    ix
        pop     de              ; DE: the plugin's FCB
        ld      a,(limit)
        ld      b,a
        ld      a,first_page
        push    ix
        call    vorska_file_below
        pop     ix
        jr      c,load_failed
        ld      a,h
        ld      (ix + p_page),a
        ld      (limit),a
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

; A plugin that could not be loaded: its name and why.  In: A the error
; code; for "too large", HL the pages needed and DE the pages free.
load_failed:
        ld      (needed),hl
        ld      (free),de
        push    af
        call    print_plugin
        pop     af
failed_because:                 ; the name printed; A the error code
        push    af
        ld      de,m_colon
        call    print_text
        pop     af
        cp      vf_err_sizes    ; the loader's refusals of a file read whole
        jr      z,fail_damaged
        cp      vf_err_sum
        jr      nz,fail_text
fail_damaged:
        push    af
        ld      de,m_damaged
        call    print_text
        pop     af
fail_text:
        push    af
        call    vorska_file_message
        call    print_text
        pop     af
        cp      vf_err_large
        jr      nz,fail_end
        ld      de,m_needed
        call    print_text
        ld      hl,(needed)
        call    print_number
        ld      de,m_free
        call    print_text
        ld      hl,(free)
        call    print_number
        ld      de,m_free_end
fail:   call    print_text
fail_end:
        call    crlf
        jp      warm_boot

; The plugin's entry with HL as given; its RET comes back to the caller.
call_plugin:
        push    hl
        ld      hl,(plugin_entry)
        ex      (sp),hl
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

        INCLUDE "vorska_file.a"
        INCLUDE "vorska_load.a"
        INCLUDE "vorska_fcb.a"

m_usage:
        db      "host: name the plugins: HOST NAME [NAME...]$"
m_too_many:
        db      "host: at most ", plugins_max + '0', " plugins$"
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
m_damaged:
        db      "damaged: $"
m_needed:
        db      ": $"
m_free: db      " pages needed, $"
m_free_end:
        db      " free$"

plugin_count:
        db      0
limit:  db      0               ; the page the next plugin ends below
needed: dw      0
free:   dw      0
plugin_entry:
        dw      0
result: dw      0
calls:  dw      0               ; of services, by the plugin running
plugins:
        ds      plugins_max * plugin_size
tail_text:
        ds      tail_most + 1
        ds      host_stack
stack_top:
host_end:                       ; free memory from here to the BDOS
