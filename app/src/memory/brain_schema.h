// The brain.db schema script: run after the WAL pragma as one transaction; idempotent (tables
// and their lookup indexes are created only when missing), it retires pending "broken_citation"
// proposals and sets user_version 3 (the indexes add no table or column, so the version that
// readers of the tables know stays). Writers open with enable_wal then apply_schema and wrap each error in their
// own message ("index_meeting: PRAGMA WAL: …", "…: apply schema: …").
#pragma once

#include <mutex>
#include <string_view>

#include "sqlite/sqlite.h"

namespace memory::hippocampus {

inline constexpr std::string_view BRAIN_DB_SCHEMA_PUB =
    "PRAGMA journal_mode=WAL;\n"
    "BEGIN;\n"
    "CREATE TABLE IF NOT EXISTS sentence_index (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  meeting_id TEXT NOT NULL,\n"
    "  ts_start REAL NOT NULL,\n"
    "  ts_end REAL NOT NULL,\n"
    "  speaker_id TEXT,\n"
    "  text TEXT NOT NULL,\n"
    "  embedding BLOB NOT NULL,\n"
    "  entity_refs TEXT\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS raptor_nodes (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  parent_id TEXT,\n"
    "  level INTEGER NOT NULL,\n"
    "  summary TEXT NOT NULL,\n"
    "  embedding BLOB NOT NULL,\n"
    "  child_ids TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS entity_index (\n"
    "  canonical_name TEXT PRIMARY KEY,\n"
    "  aliases TEXT NOT NULL,\n"
    "  engram_path TEXT NOT NULL,\n"
    "  last_seen TEXT NOT NULL\n"
    ");\n"
    "CREATE VIRTUAL TABLE IF NOT EXISTS meeting_fts USING fts5(\n"
    "  meeting_id, text, content='sentence_index', content_rowid='rowid'\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS proposed_updates (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  engram_path TEXT NOT NULL,\n"
    "  display_name TEXT NOT NULL,\n"
    "  field TEXT NOT NULL,\n"
    "  was TEXT,\n"
    "  now TEXT NOT NULL,\n"
    "  why_meeting_id TEXT NOT NULL,\n"
    "  why_meeting_title TEXT NOT NULL,\n"
    "  why_ts_start REAL,\n"
    "  why_ts_end REAL,\n"
    "  why_quote TEXT NOT NULL,\n"
    "  confidence REAL NOT NULL DEFAULT 0.7,\n"
    "  created_at TEXT NOT NULL,\n"
    "  status TEXT NOT NULL DEFAULT 'pending',\n"
    "  sensitive INTEGER NOT NULL DEFAULT 0,\n"
    "  evidence_key TEXT NOT NULL,\n"
    "  resolved_at TEXT\n"
    ");\n"
    "UPDATE proposed_updates SET status = 'rejected' WHERE status = 'pending' AND now LIKE 'broken_citation%';\n"
    // The lookups the readers and writers make by column, so none of them scans a table: a
    // meeting's sentences (re-indexing deletes them, recall counts its keyword hits) and a
    // node's children (the tree query walks down by parent). Additive only: a file made before
    // them gains them at its next open for writing, and no table or column changes. (The small
    // review queue gets none: a queue table from an older version may lack the columns.)
    "CREATE INDEX IF NOT EXISTS sentence_index_meeting_id ON sentence_index (meeting_id);\n"
    "CREATE INDEX IF NOT EXISTS raptor_nodes_parent_id ON raptor_nodes (parent_id);\n"
    "PRAGMA user_version = 3;\n"
    "COMMIT;\n";

// The full rebuild's drop batch, run after the WAL pragma and before the script. Everything it
// drops is rebuilt from the engram files; proposed_updates is kept, since its rows (rejections
// above all, which stop the same proposal from coming back) exist nowhere else.
inline constexpr std::string_view BRAIN_DB_REBUILD_DROP =
    "DROP TABLE IF EXISTS meeting_fts;\n"
    "DROP TABLE IF EXISTS sentence_index;\n"
    "DROP TABLE IF EXISTS raptor_nodes;\n"
    "DROP TABLE IF EXISTS entity_index;\n";

// "PRAGMA journal_mode=WAL;", the script's first line, as a batch of its own.
sqlite::Result<void> enable_wal(sqlite::Db& db);
// The rest of the script. A failure rolls the transaction back, so the file stays as it was.
// Runs under brain_db_write_lock().
sqlite::Result<void> apply_schema(sqlite::Db& db);

// One writer of brain.db at a time in this process: a batch of writes (the schema script, one
// meeting's sentences, a rebuild) holds it, so two of them never meet inside SQLite, where a
// transaction that read first could not take the write lock after the other committed.
std::mutex& brain_db_write_lock();

}  // namespace memory::hippocampus
