#pragma once
// Reading a large vault's plaintext on two threads: a second one reads the back half of the
// entries while the first reads the rest and takes them over where it arrives there.
#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "vault/vault.hpp"

namespace kelvara {

class VaultDataReading {
public:
    // Keeps a view of `plaintext`, which need not hold its text yet: nothing of it is read before
    // one of the calls below.
    explicit VaultDataReading(std::string_view plaintext);
    VaultDataReading(const VaultDataReading&) = delete;
    VaultDataReading& operator=(const VaultDataReading&) = delete;

    // Whether a second thread should read the back half, by the size alone. When so, exactly one
    // of read_back_half (on that thread, beside read) and without_back_half must be called.
    bool splits() const { return splits_; }
    // Returns once read has taken the entries over (or gone past them), having dropped what was
    // left of them; it reads nothing of the plaintext after read has returned.
    void read_back_half();
    void without_back_half();
    // On the first thread: the whole vault data. Waits for the back half where it begins.
    Result<VaultData> read();

private:
    // Where it starts is a guess: an entry as this program writes them, after the middle of the
    // text. The first thread takes the entries only if it arrives exactly there between two
    // entries of the list; then they are what it would have read itself, and otherwise it reads on.
    struct BackHalf {
        std::size_t start = std::string_view::npos;  // npos: not read by the second thread
        bool valid_utf8 = false;
        bool read = false;
        std::size_t end = 0;  // where the list's closing bracket stands
        std::vector<Entry> entries;
    };

    std::string_view text_;
    bool splits_ = false;
    BackHalf back_;
    std::atomic<std::uint32_t> back_done_{0};
    // The first thread is done with the back half's entries: the second drops what is left of them.
    std::atomic<std::uint32_t> front_past_back_{0};
};

}  // namespace kelvara
