; cpm-run: a CP/M program that carries the module hello.dll, loads it with
; vorska_load at the highest page below the BDOS where its code and its
; bmap fit, calls its entry and goes back to CP/M with a warm boot.  It is
; loader/vorska_com.a with the module after it: the same program as
;
;   vorska-examine --com -o cpm-run.com hello.dll
;
; writes.  Assembled with pasmo; it INCLUDEs the loader and INCBINs the
; module, so pasmo needs both directories on its include path:
;
;   pasmo -I ../../loader -I ../hello --bin cpm-run.asm cpm-run.com

        ORG     #0100

        INCLUDE "vorska_com.a"
        INCBIN  "hello.dll"
