/*
 * Turns rows of brain.db into C++ values. read_proposed_update_row reads the statement's current
 * row without stepping it, so load_proposed_update_row can hand it to sqlite::query_row as the
 * mapper. The other loaders read column 0 alone, so their SELECT must put the wanted value first.
 */
#include "memory/rows.h"

namespace memory::hippocampus {

sqlite::Result<types::ProposedUpdateRow> read_proposed_update_row(const sqlite::Statement& st) {
  types::ProposedUpdateRow r;
  sqlite::Error err;
  bool ok = true;
  // Keeps the first error and turns each later call into a no-op, so the error returned is that of
  // the lowest failing column.
  auto take = [&](auto result, auto& into) {
    if (!ok) return;
    if (!result) {
      err = result.error();
      ok = false;
      return;
    }
    into = std::move(*result);
  };
  // The numbers are positions in kProposedUpdateColumns: a column added or moved there, or in
  // kSelectProposedUpdateById, has to move here as well.
  take(st.text(0), r.id);
  take(st.text(1), r.engram_path);
  take(st.text(2), r.display_name);
  take(st.text(3), r.field);
  take(st.optional_text(4), r.was);
  take(st.text(5), r.now);
  take(st.text(6), r.why_meeting_id);
  take(st.text(7), r.why_meeting_title);
  take(st.optional_real(8), r.why_ts_start);
  take(st.optional_real(9), r.why_ts_end);
  take(st.text(10), r.why_quote);
  take(st.real(11), r.confidence);
  take(st.text(12), r.created_at);
  take(st.text(13), r.status);
  // Stored as an integer, where any nonzero value means true.
  std::int32_t sensitive = 0;
  take(st.int32(14), sensitive);
  r.sensitive = sensitive != 0;
  take(st.text(15), r.evidence_key);
  take(st.optional_text(16), r.resolved_at);
  if (!ok) return std::unexpected(err);
  return r;
}

sqlite::Result<std::string> load_proposal_status(sqlite::Statement& st, std::string_view evidence_key) {
  return sqlite::query_row(st, [](const sqlite::Statement& s) { return s.text(0); }, evidence_key);
}

sqlite::Result<std::int64_t> count_resolved_at_columns(sqlite::Statement& st) {
  return sqlite::query_row(st, [](const sqlite::Statement& s) { return s.int64(0); });
}

sqlite::Result<types::ProposedUpdateRow> load_proposed_update_row(sqlite::Statement& st, std::string_view id) {
  return sqlite::query_row(st, read_proposed_update_row, id);
}

sqlite::Result<std::string> load_canonical_name_for_path(sqlite::Statement& st, std::string_view engram_path) {
  return sqlite::query_row(st, [](const sqlite::Statement& s) { return s.text(0); }, engram_path);
}

}  // namespace memory::hippocampus
