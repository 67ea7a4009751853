// The gate's SHA-512 against the FIPS 180-4 examples and against libcrypto.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "sha512.h"

namespace {

std::string hex(const uint8_t *d, size_t n)
{
	std::string s;
	char b[3];
	for (size_t i = 0; i < n; i++) {
		snprintf(b, sizeof(b), "%02x", d[i]);
		s += b;
	}
	return s;
}

// Hashes msg in pieces whose sizes come from chunks in rotation, or in one call when chunks is
// empty. At least one size must be nonzero, or pos would never advance.
std::string ours(const std::string &msg, const std::vector<size_t> &chunks = {})
{
	sha512_ctx c;
	uint8_t d[SHA512_DIGEST_LEN];
	sha512_start(&c);
	size_t pos = 0, i = 0;
	while (pos < msg.size()) {
		size_t n = chunks.empty() ? msg.size() : chunks[i++ % chunks.size()];
		n = std::min(n, msg.size() - pos);
		sha512_add(&c, msg.data() + pos, n);
		pos += n;
	}
	sha512_finish(&c, d);
	return hex(d, sizeof(d));
}

std::string reference(const std::string &msg)
{
	uint8_t d[EVP_MAX_MD_SIZE];
	unsigned int n = 0;
	EXPECT_EQ(EVP_Digest(msg.data(), msg.size(), d, &n, EVP_sha512(), nullptr), 1);
	return hex(d, n);
}

TEST(Sha512, FipsExamples)
{
	EXPECT_EQ(ours("abc"),
		  "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
		  "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
	// These 112 bytes leave no room for the bit count after the 0x80 byte, so the padding runs
	// into a second block.
	EXPECT_EQ(ours("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmn"
		       "hijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu"),
		  "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
		  "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909");
	EXPECT_EQ(ours(""),
		  "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
		  "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
	// 4096 bytes are 32 whole blocks hashed straight from the input; the 1 and 127 that follow
	// fill the buffer exactly, so both paths of sha512_add are used.
	EXPECT_EQ(ours(std::string(1000000, 'a'), {4096, 1, 127}),
		  "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
		  "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b");
}

TEST(Sha512, MatchesLibcryptoOverManyLengths)
{
	// The fixed seed gives the same messages and piece sizes on each run, so a reported length can
	// be reproduced.
	std::mt19937 rng(12345);
	for (size_t len = 0; len <= 1100; len += (len < 300 ? 1 : 37)) {
		std::string msg(len, '\0');
		for (char &ch : msg)
			ch = (char)(rng() & 0xff);
		std::string want = reference(msg);
		ASSERT_EQ(ours(msg), want) << "length " << len;
		std::vector<size_t> chunks{1 + rng() % 200, 1 + rng() % 7, 128};
		ASSERT_EQ(ours(msg, chunks), want) << "length " << len << " in pieces";
	}
}

TEST(Sha512, PaddingBoundaries)
{
	// Lengths around where the length field no longer fits the last block.
	for (size_t len : {111u, 112u, 113u, 127u, 128u, 129u, 239u, 240u, 256u}) {
		// 111 and 239 are the longest lengths whose padding still fits the block they end in; 128
		// and 256 leave the buffer empty, so the padding forms a block of its own.
		std::string msg(len, 'x');
		EXPECT_EQ(ours(msg), reference(msg)) << len;
	}
}

} // namespace
