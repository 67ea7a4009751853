/*
 * Describes a buffer as a table of page, offset and length entries that may continue in further
 * tables. A table is cleared and end-marked by sg_init_table, filled by sg_set_page or sg_set_buf,
 * and walked by sg_next, which hides the chain entries. The flags share a word with the pointer,
 * so pages and chained tables must be aligned to 4 bytes.
 */
#pragma once
/* Scatter-gather lists. page_link holds the page pointer with two flag
 * bits: 0x01 the entry chains to another list, 0x02 the last entry. */
#include <linux/types.h>
#include <linux/string.h>
#include <linux/mm.h>

struct scatterlist {
	unsigned long page_link;
	unsigned int offset;
	unsigned int length;
	dma_addr_t dma_address;
	unsigned int dma_length;
};

#define sg_dma_address(sg) ((sg)->dma_address)
#define sg_dma_len(sg) ((sg)->dma_length)
#define sg_is_chain(sg) ((sg)->page_link & 0x01)
#define sg_is_last(sg) ((sg)->page_link & 0x02)
#define sg_chain_ptr(sg) ((struct scatterlist *)((sg)->page_link & ~0x03UL))

static inline struct page *sg_page(struct scatterlist *sg)
{
	return (struct page *)(sg->page_link & ~0x03UL);
}
static inline void sg_assign_page(struct scatterlist *sg, struct page *page)
{
	/* Keeps the flag bits, so filling the last entry does not lose its end mark: 0x02 with a page
	   at 0x1000 becomes 0x1002. */
	sg->page_link = (sg->page_link & 0x03UL) | (unsigned long)page;
}
static inline void sg_set_page(struct scatterlist *sg, struct page *page, unsigned int len,
			       unsigned int offset)
{
	sg_assign_page(sg, page);
	sg->offset = offset;
	sg->length = len;
}
static inline void sg_set_buf(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
	sg_set_page(sg, virt_to_page(buf), buflen, (unsigned int)offset_in_page(buf));
}
static inline void sg_mark_end(struct scatterlist *sg)
{
	sg->page_link |= 0x02;
	sg->page_link &= ~0x01UL;
}
static inline void sg_unmark_end(struct scatterlist *sg) { sg->page_link &= ~0x02UL; }
/* nents must be at least 1, because the end mark goes to entry nents - 1. */
static inline void sg_init_table(struct scatterlist *sgl, unsigned int nents)
{
	memset(sgl, 0, sizeof(*sgl) * nents);
	sg_mark_end(&sgl[nents - 1]);
}
static inline void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
	sg_init_table(sg, 1);
	sg_set_buf(sg, buf, buflen);
}
/* Gives up the last slot of prv for the link, so a table of 4 carries 3 buffers. The end mark
   there is cleared, leaving the one in sgl to end the walk. */
static inline void sg_chain(struct scatterlist *prv, unsigned int prv_nents, struct scatterlist *sgl)
{
	prv[prv_nents - 1].offset = 0;
	prv[prv_nents - 1].length = 0;
	prv[prv_nents - 1].page_link = ((unsigned long)sgl | 0x01) & ~0x02UL;
}
static inline struct scatterlist *sg_next(struct scatterlist *sg)
{
	if (sg_is_last(sg))
		return NULL;
	sg++;
	/* A chain entry holds no data, so step straight to the first entry of the next table. */
	if (sg_is_chain(sg))
		sg = sg_chain_ptr(sg);
	return sg;
}
static inline void *sg_virt(struct scatterlist *sg)
{
	return (char *)page_address(sg_page(sg)) + sg->offset;
}
static inline dma_addr_t sg_phys(struct scatterlist *sg)
{
	return page_to_phys(sg_page(sg)) + sg->offset;
}

#define for_each_sg(sglist, sg, nr, __i) \
	for (__i = 0, sg = (sglist); __i < (nr); __i++, sg = sg_next(sg))
