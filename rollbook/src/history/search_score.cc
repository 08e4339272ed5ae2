// bm25 with the row size given, bit for bit as FTS5 computes it.
//
// The bit-equal promise rests on both sides doing the same floating-point
// operations in the same order with nothing contracted: this file is built
// with -ffp-contract=off (CMakeLists.txt), so no multiply and add here ever
// becomes one fused step, and SQLite's own bm25 must be built without
// contraction too. That holds for x86-64 builds, whose baseline has no
// fused multiply-add; on a target that has one and a compiler that fuses by
// default (GCC on AArch64), the library's scores can differ from these in
// their last bits, and the score test beside this file says so.
#include "rollbook/src/history/search_score.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

namespace rollbook::history {
namespace {

// What the score needs once per statement: the IDF of each phrase and the
// average row size, as bm25 computes them.
struct Bm25Constants {
  std::vector<double> idf;
  std::vector<double> frequency;  // per phrase, for the current row
  double average_size = 0;
};

int count_phrase_row(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<sqlite3_int64*>(count);
  return SQLITE_OK;
}

int bm25_constants(const Fts5ExtensionApi* api, Fts5Context* fts, Bm25Constants** out) {
  const auto* given = static_cast<const std::vector<int64_t>*>(api->xUserData(fts));
  auto* constants = static_cast<Bm25Constants*>(api->xGetAuxdata(fts, 0));
  if (constants != nullptr) {
    *out = constants;
    return SQLITE_OK;
  }
  std::unique_ptr<Bm25Constants> owned;
  const int phrases = api->xPhraseCount(fts);
  try {
    owned = std::make_unique<Bm25Constants>();
    owned->idf.assign(static_cast<std::size_t>(phrases), 0.0);
    owned->frequency.assign(static_cast<std::size_t>(phrases), 0.0);
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc == SQLITE_OK) owned->average_size = (double)tokens / (double)rows;
  if (given != nullptr && given->size() != static_cast<std::size_t>(phrases)) rc = SQLITE_ERROR;
  for (int i = 0; rc == SQLITE_OK && i < phrases; i++) {
    sqlite3_int64 hits = 0;
    if (given != nullptr) {
      hits = (*given)[static_cast<std::size_t>(i)];
    } else {
      rc = api->xQueryPhrase(fts, i, &hits, count_phrase_row);
    }
    if (rc == SQLITE_OK) {
      // A phrase in half the rows or more counts for a little, never less.
      double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
      if (idf <= 0.0) idf = 1e-6;
      owned->idf[static_cast<std::size_t>(i)] = idf;
    }
  }
  if (rc != SQLITE_OK) return rc;
  constants = owned.release();
  rc = api->xSetAuxdata(fts, constants, [](void* p) { delete static_cast<Bm25Constants*>(p); });
  if (rc != SQLITE_OK) return rc;  // SQLite has deleted it
  *out = constants;
  return SQLITE_OK;
}

// The row size that a docsize blob of `bytes` bytes at `blob` records: the
// sum of its varints, one per column of the table, in the format of SQLite's
// records (seven bits a byte, the high bit set on every byte but the last,
// a ninth byte taken whole). nullopt for a null, empty, cut-short or
// overlong blob.
std::optional<int> docsize_tokens(const unsigned char* blob, int bytes) {
  if (blob == nullptr || bytes <= 0) return std::nullopt;
  int64_t total = 0;
  int at = 0;
  while (at < bytes) {
    uint64_t value = 0;
    int used = 0;
    for (;;) {
      if (at + used >= bytes || used == 9) return std::nullopt;
      const unsigned char byte = blob[at + used++];
      if (used == 9) {
        value = (value << 8) | byte;
        break;
      }
      value = (value << 7) | (byte & 0x7F);
      if ((byte & 0x80) == 0) break;
    }
    at += used;
    // FTS5 reads each column's size as a 32-bit int, as this does.
    total += static_cast<int32_t>(value);
  }
  return static_cast<int>(total);
}

void bm25_of_given_size(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context,
                        int arguments, sqlite3_value** values) {
  const double k1 = 1.2;
  const double b = 0.75;
  Bm25Constants* constants = nullptr;
  int rc = bm25_constants(api, fts, &constants);
  int instances = 0;
  if (rc == SQLITE_OK) {
    std::fill(constants->frequency.begin(), constants->frequency.end(), 0.0);
    rc = api->xInstCount(fts, &instances);
  }
  for (int i = 0; rc == SQLITE_OK && i < instances; i++) {
    int phrase = 0;
    int column = 0;
    int offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK) constants->frequency[static_cast<std::size_t>(phrase)] += 1.0;
  }
  std::optional<int> tokens;
  if (rc == SQLITE_OK && arguments >= 1 && sqlite3_value_type(values[0]) == SQLITE_BLOB) {
    tokens = docsize_tokens(static_cast<const unsigned char*>(sqlite3_value_blob(values[0])),
                            sqlite3_value_bytes(values[0]));
  }
  if (rc == SQLITE_OK && !tokens) rc = SQLITE_CORRUPT_VTAB;
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(context, rc);
    return;
  }
  const double size = (double)*tokens;
  double score = 0.0;
  for (std::size_t i = 0; i < constants->idf.size(); i++) {
    const double frequency = constants->frequency[i];
    score += constants->idf[i] * ((frequency * (k1 + 1.0)) /
                                  (frequency + k1 * (1 - b + b * size / constants->average_size)));
  }
  sqlite3_result_double(context, -1.0 * score);
}

void delete_phrase_rows(void* phrase_rows) {
  delete static_cast<std::vector<int64_t>*>(phrase_rows);
}

}  // namespace

common::Status register_bm25_of_given_size(common::Database& db, const std::string& name,
                                           std::optional<std::vector<int64_t>> phrase_rows) {
  std::vector<int64_t>* counts =
      phrase_rows ? new std::vector<int64_t>(std::move(*phrase_rows)) : nullptr;
  return db.register_fts5_function(name, bm25_of_given_size, counts, delete_phrase_rows);
}

}  // namespace rollbook::history
