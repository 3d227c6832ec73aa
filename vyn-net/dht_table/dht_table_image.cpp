// The table node's shared object, carried inside the executable (see
// dht_table.cpp): its bytes, between two symbols.
#ifndef VYN_DHT_TABLE_SO
#error "VYN_DHT_TABLE_SO names the built shared object"
#endif

__asm__(".section .rodata.vyn_dht_table,\"a\"\n"
        ".balign 64\n"
        ".global vyn_dht_table_image_begin\n"
        ".hidden vyn_dht_table_image_begin\n"
        "vyn_dht_table_image_begin:\n"
        ".incbin \"" VYN_DHT_TABLE_SO "\"\n"
        ".global vyn_dht_table_image_end\n"
        ".hidden vyn_dht_table_image_end\n"
        "vyn_dht_table_image_end:\n"
        ".previous\n");
