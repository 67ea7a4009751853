/*
 * pakvo: exchange of handler records between the DMA layer and the buffer
 * layer. Each side keeps its own copy and fills in the other's entries.
 */
#define KPKT_SRC "kpkt_klif_api"
#include <linux/kernel.h>
#include <linux/string.h>

#include "kpkt.h"

void vpkt_init_rxtx_fn(void)
{
	VPKT_ENTRY_TRACE();
	memset(&vpkt_rx_handler, 0, sizeof(vpkt_rx_handler));
	vpkt_rx_handler.rx_handler = vpkt_pkt_rx_handler;
	vpkt_rx_handler.headroom = VPKT_HEADROOM;
	memset(&vpkt_tx_handler, 0, sizeof(vpkt_tx_handler));
	vpkt_tx_handler.tx_handler = vpkt_pkt_tx_handler;
	vpkt_tx_handler.headroom = VPKT_HEADROOM;
}

void vrif_vpkt_rxfn_init(struct vpkt_rx_handler_rec *rec)
{
	VPKT_ENTRY_TRACE();
	if (!rec)
		return;
	rec->rx_handler = vpkt_rx_handler.rx_handler;
	vpkt_rx_handler.pkt_indication = rec->pkt_indication;
	vpkt_rx_handler.free_rx_buf = rec->free_rx_buf;
	vpkt_rx_handler.get_rx_buf = rec->get_rx_buf;
	rec->headroom = VPKT_HEADROOM;
}

void vrif_vpkt_txfn_init(struct vpkt_tx_handler_rec *rec)
{
	VPKT_ENTRY_TRACE();
	if (!rec)
		return;
	rec->tx_handler = vpkt_tx_handler.tx_handler;
	vpkt_tx_handler.free_tx_buf = rec->free_tx_buf;
	rec->headroom = VPKT_HEADROOM;
}
