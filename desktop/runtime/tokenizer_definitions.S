/* The tokenizer definitions as read-only data. The build names each file through a macro (its path
   is checked against a pinned SHA-256 when the build is configured). */
    .section .rodata.korvane_tokenizers, "a"
    .balign 16
    .globl korvane_deepseek_tokenizer_begin
    .type korvane_deepseek_tokenizer_begin, @object
korvane_deepseek_tokenizer_begin:
    .incbin KORVANE_DEEPSEEK_TOKENIZER
    .globl korvane_deepseek_tokenizer_end
    .type korvane_deepseek_tokenizer_end, @object
korvane_deepseek_tokenizer_end:
    .byte 0
    .section .note.GNU-stack, "", @progbits
