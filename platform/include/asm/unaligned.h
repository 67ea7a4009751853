/*
 * Builds and splits fixed-width values one byte at a time, so neither the pointer's alignment nor
 * the host's byte order changes the result. The 64-bit forms join two 32-bit ones. The closing
 * macros copy raw bytes instead, so their result follows the CPU.
 */
#pragma once
/* Loads and stores at any alignment, in an explicit byte order or the
 * CPU's own. */
#include <linux/types.h>
#include <linux/compiler.h>

static inline u16 get_unaligned_be16(const void *p)
{
	const u8 *b = (const u8 *)p;
	return (u16)(b[0] << 8 | b[1]);
}
static inline u32 get_unaligned_be32(const void *p)
{
	const u8 *b = (const u8 *)p;
	/* Each byte is widened to u32 before its shift, as a plain u8 promotes to signed int and a top
	   byte of 0x80 or more would overflow at << 24. Bytes 12 34 56 78 give 0x12345678. */
	return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3];
}
static inline u64 get_unaligned_be64(const void *p)
{
	const u8 *b = (const u8 *)p;
	return (u64)get_unaligned_be32(b) << 32 | get_unaligned_be32(b + 4);
}
static inline u16 get_unaligned_le16(const void *p)
{
	const u8 *b = (const u8 *)p;
	return (u16)(b[1] << 8 | b[0]);
}
static inline u32 get_unaligned_le32(const void *p)
{
	const u8 *b = (const u8 *)p;
	return (u32)b[3] << 24 | (u32)b[2] << 16 | (u32)b[1] << 8 | b[0];
}
static inline u64 get_unaligned_le64(const void *p)
{
	const u8 *b = (const u8 *)p;
	/* The high half lies at offset 4 here, the reverse of the big-endian form. */
	return (u64)get_unaligned_le32(b + 4) << 32 | get_unaligned_le32(b);
}
static inline void put_unaligned_be16(u16 v, void *p)
{
	u8 *b = (u8 *)p;
	b[0] = (u8)(v >> 8);
	b[1] = (u8)v;
}
static inline void put_unaligned_be32(u32 v, void *p)
{
	u8 *b = (u8 *)p;
	b[0] = (u8)(v >> 24);
	b[1] = (u8)(v >> 16);
	b[2] = (u8)(v >> 8);
	b[3] = (u8)v;
}
static inline void put_unaligned_be64(u64 v, void *p)
{
	put_unaligned_be32((u32)(v >> 32), p);
	put_unaligned_be32((u32)v, (u8 *)p + 4);
}
static inline void put_unaligned_le16(u16 v, void *p)
{
	u8 *b = (u8 *)p;
	b[0] = (u8)v;
	b[1] = (u8)(v >> 8);
}
static inline void put_unaligned_le32(u32 v, void *p)
{
	u8 *b = (u8 *)p;
	b[0] = (u8)v;
	b[1] = (u8)(v >> 8);
	b[2] = (u8)(v >> 16);
	b[3] = (u8)(v >> 24);
}
static inline void put_unaligned_le64(u64 v, void *p)
{
	put_unaligned_le32((u32)v, p);
	put_unaligned_le32((u32)(v >> 32), (u8 *)p + 4);
}

/* In the CPU's byte order. */
#define get_unaligned(ptr) ({ \
	typename __sim_unqual<__typeof__(*(ptr))>::type __ua_v; \
	__builtin_memcpy(&__ua_v, (const void *)(ptr), sizeof(__ua_v)); \
	__ua_v; })
/* val is converted to the pointed-to type first, so ptr's type alone decides how many bytes are
   written. */
#define put_unaligned(val, ptr) do { \
	typename __sim_unqual<__typeof__(*(ptr))>::type __ua_v = (val); \
	__builtin_memcpy((void *)(ptr), &__ua_v, sizeof(__ua_v)); \
} while (0)
