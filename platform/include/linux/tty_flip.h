#pragma once
#include <linux/tty.h>

#ifdef __cplusplus
extern "C" {
#endif
/* Takes in one received character; 1 when it was stored, 0 when full. */
int tty_insert_flip_char(struct tty_port *port, unsigned char ch, char flag);
/* Hands what was taken in to the readers of the tty. */
void tty_flip_buffer_push(struct tty_port *port);
#ifdef __cplusplus
}
#endif
