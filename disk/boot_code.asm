; The installer's boot code: the first 184 bytes of sector 0 of the target
; disk. The BIOS loads sector 0 at 0000:7C00 and jumps to it with DL = the
; boot drive. This code moves itself out of the way, finds the active entry
; of the partition table, loads that partition's first sector at 0000:7C00
; and jumps to it.
;
; Memory map (all in segment 0):
;   0000-03FF  interrupt vectors
;   0400-04FF  BIOS data area
;   0600-07FF  this sector, relocated (code, messages, partition table)
;   ....-7BFF  stack, growing down from 7C00
;   7C00-7DFF  where the BIOS loaded this sector; later the partition's
;              boot sector
;
; BIOS calls used, with their register contracts:
;   int 13h, AH=02h  read sectors: AL = count, CH = cylinder bits 0-7,
;                    CL = sector (bits 0-5) and cylinder bits 8-9 (bits 6-7),
;                    DH = head, DL = drive, ES:BX = buffer.
;                    Out: CF set on failure, AH = status.
;   int 13h, AH=00h  reset the disk system: DL = drive. Out: CF, AH.
;   int 10h, AH=0Eh  teletype output: AL = character, BH = page,
;                    BL = colour. Out: nothing.
;   int 18h          the BIOS's service for a failed boot; usually does not
;                    return.
;
; Partition entry (16 bytes, at 446 + 16 * i of the sector):
;   +0 status (80h active, 0 inactive), +1 start head, +2 start sector and
;   cylinder bits 8-9, +3 start cylinder bits 0-7. Bytes +0 to +3 are
;   therefore DL, DH, CL, CH of the read call in that order.

bits 16
cpu 8086

LOAD_ADDRESS      equ 0x7C00  ; where the BIOS puts a boot sector
RELOCATED_ADDRESS equ 0x0600  ; where this sector runs after the move
SECTOR_SIZE       equ 512
BLOCK_SIZE        equ 184     ; this block's room in sector 0
TABLE_OFFSET      equ 446     ; first partition entry
ENTRY_SIZE        equ 16
ENTRY_COUNT       equ 4
SIGNATURE_OFFSET  equ 510     ; 55h AAh ends a bootable sector
SIGNATURE         equ 0xAA55  ; as a little-endian word
STATUS_ACTIVE     equ 0x80
READ_TRIES        equ 5
TELETYPE_COLOUR   equ 0x0007  ; BH = page 0, BL = colour 7

; Every address below is the one in the relocated copy; the code before the
; far jump uses no address of its own, so it runs at 7C00 just as well.
org RELOCATED_ADDRESS

start:
    cli
    xor ax, ax
    mov ss, ax
    mov sp, LOAD_ADDRESS
    mov ds, ax
    mov es, ax
    sti
    cld

    mov si, LOAD_ADDRESS
    mov di, RELOCATED_ADDRESS
    mov cx, SECTOR_SIZE / 2
    rep movsw
    jmp 0:find_active

; The first entry with status 80h is booted; any status other than 80h or 0
; before it is a broken table.
find_active:
    mov si, RELOCATED_ADDRESS + TABLE_OFFSET
    mov cl, ENTRY_COUNT         ; CX is 0 after the copy
.next_entry:
    mov al, [si]
    cmp al, STATUS_ACTIVE
    je load_partition
    test al, al
    jnz missing_os
    add si, ENTRY_SIZE
    loop .next_entry
    int 0x18
    jmp missing_os

; SI = the active entry. Its status byte is the drive number.
load_partition:
    mov di, READ_TRIES
.read:
    mov dx, [si]                ; DL = status (drive), DH = head
    mov cx, [si + 2]            ; CL = sector, CH = cylinder
    mov bx, LOAD_ADDRESS
    mov ax, 0x0201              ; read, one sector
    int 0x13
    jnc .loaded
    dec di
    jz load_error
    mov dl, [si]                ; a failing BIOS may not keep DL
    xor ax, ax                  ; reset
    int 0x13
    jmp .read
.loaded:
    cmp word [LOAD_ADDRESS + SIGNATURE_OFFSET], SIGNATURE
    jne missing_os
    mov dl, [si]
    jmp 0:LOAD_ADDRESS          ; SI = the entry, DL = the drive

load_error:
    mov si, error_message
    jmp show_message
missing_os:
    mov si, missing_message

; Writes the NUL-ended text at SI and stops for good.
show_message:
    lodsb
    test al, al
    jz .halt
    mov ah, 0x0E
    mov bx, TELETYPE_COLOUR
    int 0x10
    jmp show_message
.halt:
    hlt
    jmp .halt

error_message:   db "Error loading operating system", 0
missing_message: db "Missing operating system", 0

; Fails the build when the block has outgrown its room.
%if $ - $$ > BLOCK_SIZE
%error "boot code block is larger than 184 bytes"
%endif
    times BLOCK_SIZE - ($ - $$) db 0
