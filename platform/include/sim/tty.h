#pragma once
/* Test-side view of the tty layer. C++. */
#include <string>

struct tty_port;

namespace sim {
/* Characters taken in (tty_insert_flip_char) and not yet read: those not
 * pushed yet and those pushed to the readers. */
size_t tty_unpushed(struct tty_port *port);
size_t tty_pushed(struct tty_port *port);
}
