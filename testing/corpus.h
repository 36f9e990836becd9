// Generated text at real sizes for benchmarks and differential tests: English
// prose whose word frequencies fall off as in real text (a few hundred common
// words carry half of it, a long tail of rare words the rest), with names,
// numbers, dates and addresses mixed in; and snapshots of what the capture
// stores, from 13 applications over 225 web domains, median 280 words.
// Everything is a pure function of the seed and the index, so a corpus of a
// million snapshots can be regenerated row by row and compared.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tarnwick::testing {

class EnglishText {
public:
    explicit EnglishText(std::uint64_t seed);

    // One word drawn by frequency (small letters).
    std::string word();
    // The word of frequency rank `rank` (0 is the most common); ranks past
    // the common list are made of syllables and never repeat a spelling.
    static std::string word_of_rank(std::size_t rank);
    // About `n` words in sentences: capitals, commas, full stops, now and then
    // a name, a number, a date, a time, an amount or an address.
    std::string prose(std::size_t n);
    // Words of the common list only (stop words and everyday words).
    std::string common_word();
    // A word from the far tail: rare in any corpus.
    std::string rare_word();

    std::mt19937_64& rng() { return rng_; }

private:
    std::string sprinkle();
    std::mt19937_64 rng_;
};

struct GeneratedSnapshot {
    std::string snapshot_id;
    std::string app;
    std::string window_title;
    std::string url;  // empty outside browsers
    std::string content;
    std::int64_t captured_at = 0;  // seconds since the epoch
};

// Snapshot `index` of the corpus named by `seed`; captured times run forward
// from 2026-01-01 by about a minute per snapshot.
GeneratedSnapshot generated_snapshot(std::uint64_t seed, std::size_t index);

const std::vector<std::string>& corpus_apps();     // 13
const std::vector<std::string>& corpus_domains();  // 225

// Query texts of the three kinds a search benchmark times: a rare word, a
// common word, and runs of 2 to 4 words taken from a snapshot's text.
struct CorpusQueries {
    std::vector<std::string> rare, common, phrases;
};
CorpusQueries corpus_queries(std::uint64_t seed, std::size_t corpus_size, std::size_t per_kind);

}  // namespace tarnwick::testing
