// Small library routines of the kernel: number parsing, bounded printing.
#include <linux/kernel.h>
#include <linux/string.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>

/* Parses an unsigned number the kernel's way: optional base prefix when
 * base is 0 (or matches), one trailing newline allowed, nothing else. */
static int parse_ull(const char *s, unsigned int base, unsigned long long *res)
{
	if (!s)
		return -EINVAL;
	if (*s == '+')
		s++;
	if (base == 0) {
		// The prefix counts only with a hex digit after it. Otherwise "0x" is read as octal: the 0
		// is taken, the x stops the loop, and the leftover text gives -EINVAL.
		if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && isxdigit((unsigned char)s[2])) {
			base = 16;
			s += 2;
		} else if (s[0] == '0') {
			// The leading 0 is not skipped, so a plain "0" still has a digit and passes the empty
			// check below.
			base = 8;
		} else {
			base = 10;
		}
	} else if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
		s += 2;
	}
	unsigned long long v = 0;
	const char *start = s;
	for (; *s; s++) {
		unsigned d;
		if (isdigit((unsigned char)*s))
			d = *s - '0';
		else if (isalpha((unsigned char)*s))
			d = tolower((unsigned char)*s) - 'a' + 10;
		else
			break;
		if (d >= base)
			break;
		// Tests before multiplying, since unsigned overflow would wrap unnoticed. In base 10 with
		// v = 1844674407370955161, the limit for d = 5 is that same value and passes; for d = 6 it
		// is one lower, giving -ERANGE.
		if (v > (~0ULL - d) / base)
			return -ERANGE;
		v = v * base + d;
	}
	if (s == start)
		return -EINVAL;
	if (*s == '\n')
		s++;
	if (*s)
		return -EINVAL;
	*res = v;
	return 0;
}

static int parse_ll(const char *s, unsigned int base, long long *res)
{
	unsigned long long v;
	int ret;
	// The sign is taken here and the rest parsed as a magnitude. A null string falls through to
	// parse_ull, which rejects it.
	if (s && s[0] == '-') {
		ret = parse_ull(s + 1, base, &v);
		if (ret)
			return ret;
		if (v > (unsigned long long)LLONG_MAX + 1)
			return -ERANGE;
		*res = -(long long)v;
		return 0;
	}
	ret = parse_ull(s, base, &v);
	if (ret)
		return ret;
	if (v > (unsigned long long)LLONG_MAX)
		return -ERANGE;
	*res = (long long)v;
	return 0;
}

// Parses at full width, then narrows after a range check, so *res is written only on success.
#define KSTRTO_SIGNED(name, type, lo, hi) \
	extern "C" int name(const char *s, unsigned int base, type *res) \
	{ \
		long long v; \
		int ret = parse_ll(s, base, &v); \
		if (ret) \
			return ret; \
		if (v < (long long)(lo) || v > (long long)(hi)) \
			return -ERANGE; \
		*res = (type)v; \
		return 0; \
	}
// For kstrtou8, "255" is stored, while "256" parses but exceeds 0xff and gives -ERANGE. A leading
// minus is no digit, so it gives -EINVAL.
#define KSTRTO_UNSIGNED(name, type, hi) \
	extern "C" int name(const char *s, unsigned int base, type *res) \
	{ \
		unsigned long long v; \
		int ret = parse_ull(s, base, &v); \
		if (ret) \
			return ret; \
		if (v > (unsigned long long)(hi)) \
			return -ERANGE; \
		*res = (type)v; \
		return 0; \
	}

KSTRTO_SIGNED(kstrtoint, int, INT_MIN, INT_MAX)
KSTRTO_SIGNED(kstrtol, long, LONG_MIN, LONG_MAX)
KSTRTO_SIGNED(kstrtos32, s32, INT32_MIN, INT32_MAX)
KSTRTO_UNSIGNED(kstrtouint, unsigned int, UINT_MAX)
KSTRTO_UNSIGNED(kstrtoul, unsigned long, ULONG_MAX)
KSTRTO_UNSIGNED(kstrtoull, unsigned long long, ULLONG_MAX)
KSTRTO_UNSIGNED(kstrtou8, u8, 0xff)
KSTRTO_UNSIGNED(kstrtou16, u16, 0xffff)
KSTRTO_UNSIGNED(kstrtou32, u32, 0xffffffffu)

/* simple_strto*: parse what is there, stop at the first foreign character.
 * Unlike the C library, no leading white space is skipped. */
extern "C" unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
	if (base == 0) {
		if (cp[0] == '0' && (cp[1] == 'x' || cp[1] == 'X') && isxdigit((unsigned char)cp[2])) {
			base = 16;
			cp += 2;
		} else {
			base = cp[0] == '0' ? 8 : 10;
		}
	} else if (base == 16 && cp[0] == '0' && (cp[1] == 'x' || cp[1] == 'X')) {
		cp += 2;
	}
	unsigned long long v = 0;
	for (;; cp++) {
		unsigned d;
		if (isdigit((unsigned char)*cp))
			d = *cp - '0';
		else if (isalpha((unsigned char)*cp))
			d = tolower((unsigned char)*cp) - 'a' + 10;
		else
			break;
		if (d >= base)
			break;
		// There is no overflow check here: the value wraps modulo 2^64. For "12k" in base 10 the
		// result is 12 and *endp points at the k.
		v = v * base + d;
	}
	if (endp)
		*endp = (char *)cp;
	return v;
}

extern "C" unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
	return (unsigned long)simple_strtoull(cp, endp, base);
}

extern "C" long simple_strtol(const char *cp, char **endp, unsigned int base)
{
	if (*cp == '-')
		return -(long)simple_strtoull(cp + 1, endp, base);
	return (long)simple_strtoull(cp, endp, base);
}

extern "C" int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	if (size == 0)
		return 0;
	int n = vsnprintf(buf, size, fmt, args);
	if (n < 0)
		return 0;
	// vsnprintf returns the length the full text would need; this returns what was stored, without
	// the terminator. Ten characters into a buffer of 8 give 7, so callers can add the result to
	// an offset.
	return (size_t)n >= size ? (int)size - 1 : n;
}

extern "C" int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vscnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}

extern "C" size_t strlcpy(char *dst, const char *src, size_t size)
{
	size_t len = strlen(src);
	if (size) {
		// Copying "hello" with size 4 stores "hel" and returns 5. A result of size or more
		// therefore means truncation.
		size_t n = len >= size ? size - 1 : len;
		memcpy(dst, src, n);
		dst[n] = '\0';
	}
	return len;
}

extern "C" size_t strlcat(char *dst, const char *src, size_t size)
{
	size_t dl = strnlen(dst, size);
	// No terminator within size bytes: dst is left untouched, and the result is at least size,
	// which again signals truncation.
	if (dl == size)
		return size + strlen(src);
	return dl + strlcpy(dst + dl, src, size - dl);
}

// Cuts trailing white space in place and returns a pointer past the leading part, so a caller that
// frees the buffer must keep the original pointer. A blank string becomes empty.
extern "C" char *strim(char *s)
{
	while (isspace((unsigned char)*s))
		s++;
	size_t n = strlen(s);
	while (n && isspace((unsigned char)s[n - 1]))
		s[--n] = '\0';
	return s;
}
