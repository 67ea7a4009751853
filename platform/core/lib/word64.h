// A 64-bit word that several threads read and write without another lock:
// a lock-free atomic where the host has one, a word under its own mutex
// where it has not (the board's 32-bit core has no 64-bit atomics).
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

namespace simlib {

template <bool LockFree = std::atomic<uint64_t>::is_always_lock_free> class Word64;

template <> class Word64<true> {
public:
	explicit Word64(uint64_t v = 0) : w_(v) {}
	uint64_t load(std::memory_order o = std::memory_order_acquire) const { return w_.load(o); }
	void store(uint64_t v, std::memory_order o = std::memory_order_release) { w_.store(v, o); }
	uint64_t fetch_add(uint64_t v, std::memory_order o = std::memory_order_acq_rel)
	{
		return w_.fetch_add(v, o);
	}

private:
	std::atomic<uint64_t> w_;
};

template <> class Word64<false> {
public:
	explicit Word64(uint64_t v = 0) : w_(v) {}
	uint64_t load(std::memory_order = std::memory_order_acquire) const
	{
		std::lock_guard<std::mutex> g(mu_);
		return w_;
	}
	void store(uint64_t v, std::memory_order = std::memory_order_release)
	{
		std::lock_guard<std::mutex> g(mu_);
		w_ = v;
	}
	uint64_t fetch_add(uint64_t v, std::memory_order = std::memory_order_acq_rel)
	{
		std::lock_guard<std::mutex> g(mu_);
		uint64_t old = w_;
		w_ += v;
		return old;
	}

private:
	mutable std::mutex mu_;
	uint64_t w_;
};

} // namespace simlib
