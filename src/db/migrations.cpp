// The migrations' SQL texts in the order they run (db.cpp applies them): the
// initial schema of every table and index, then each change made to it since.
#include <array>
#include <string_view>

#include "db/db.hpp"

namespace db {

namespace {

// Tables come after the tables they reference, and deletes cascade along those references:
// removing a video removes its jobs, transcript and clips, and through them the stage timings and
// drafts. SQLite does this only on a connection with foreign_keys switched on. The check on job
// compares two truth values: a 'transcribe' row with a NULL configuration gives 1 = 1 and passes,
// a 'get-clips' row with NULL gives 0 = 1 and is refused. The datetime('now') defaults are UTC
// text to the second, which sorts by time. They apply on insert alone and no trigger refreshes
// updated_at, so an UPDATE has to set it.
constexpr std::string_view k001Initial = R"sql(-- The initial schema: every table of the application and its indexes.

-- One source medium: an imported file or a downloaded link.
CREATE TABLE video (
    id              TEXT PRIMARY KEY,
    title           TEXT NOT NULL,
    source_type     TEXT NOT NULL CHECK (source_type IN ('file', 'url')),
    source_id       TEXT,
    source_path     TEXT NOT NULL,
    local_path      TEXT,
    duration_secs   REAL,
    width           INTEGER,
    height          INTEGER,
    fps             REAL,
    file_size_bytes INTEGER,
    thumbnail_path  TEXT,
    created_at      TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at      TEXT NOT NULL DEFAULT (datetime('now')),
    media_kind      TEXT NOT NULL DEFAULT 'video' CHECK (media_kind IN ('video', 'audio'))
);

-- One processing run. Exactly the transcribe kind carries no configuration.
CREATE TABLE job (
    id              TEXT PRIMARY KEY,
    video_id        TEXT NOT NULL REFERENCES video(id) ON DELETE CASCADE,
    kind            TEXT NOT NULL DEFAULT 'get-clips'
                    CHECK (kind IN ('get-clips', 'rerun-get-clips', 'transcribe')),
    pipeline_config TEXT,
    status          TEXT NOT NULL DEFAULT 'queued'
                    CHECK (status IN ('queued', 'running', 'paused', 'completed', 'failed', 'cancelled')),
    current_stage   TEXT,
    progress        REAL NOT NULL DEFAULT 0.0,
    artifacts       TEXT NOT NULL DEFAULT '{}',
    error_message   TEXT,
    started_at      TEXT,
    completed_at    TEXT,
    created_at      TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at      TEXT NOT NULL DEFAULT (datetime('now')),
    CHECK ((kind = 'transcribe') = (pipeline_config IS NULL))
);
CREATE INDEX idx_job_video_id ON job(video_id);
CREATE INDEX idx_job_status ON job(status);
CREATE INDEX idx_job_kind ON job(kind);

-- The listing data of a transcribed video and the user's corrections.
CREATE TABLE transcript (
    video_id      TEXT PRIMARY KEY REFERENCES video(id) ON DELETE CASCADE,
    language      TEXT NOT NULL,
    duration_ms   INTEGER NOT NULL,
    segment_count INTEGER NOT NULL,
    word_count    INTEGER NOT NULL,
    speaker_count INTEGER,
    preview       TEXT NOT NULL DEFAULT '',
    offset_ms     INTEGER NOT NULL DEFAULT 0,
    edits         TEXT NOT NULL DEFAULT '{}',
    edited_at     TEXT,
    created_at    TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at    TEXT NOT NULL DEFAULT (datetime('now'))
);

-- The clips of a run; segments and edit decisions are JSON, plan a render cache.
CREATE TABLE clip (
    id          TEXT PRIMARY KEY,
    video_id    TEXT NOT NULL REFERENCES video(id) ON DELETE CASCADE,
    job_id      TEXT NOT NULL REFERENCES job(id) ON DELETE CASCADE,
    title       TEXT,
    description TEXT,
    hook        TEXT,
    score       REAL,
    status      TEXT NOT NULL DEFAULT 'detected'
                CHECK (status IN ('detected', 'editing', 'rendered', 'exported')),
    segments    TEXT NOT NULL DEFAULT '[]',
    edit        TEXT NOT NULL DEFAULT '{}',
    plan        TEXT,
    output_path TEXT,
    created_at  TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at  TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX idx_clip_video_id ON clip(video_id);
CREATE INDEX idx_clip_job_id ON clip(job_id);

-- The clip editor's autosaved draft, owned and versioned by the interface.
CREATE TABLE clip_draft (
    clip_id    TEXT PRIMARY KEY REFERENCES clip(id) ON DELETE CASCADE,
    draft      TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

-- Wall-clock time of each stage of a run, one row per job and stage.
CREATE TABLE stage_timing (
    id          TEXT PRIMARY KEY,
    job_id      TEXT NOT NULL REFERENCES job(id) ON DELETE CASCADE,
    stage       TEXT NOT NULL,
    status      TEXT NOT NULL DEFAULT 'completed' CHECK (status IN ('completed', 'failed', 'skipped')),
    duration_ms INTEGER NOT NULL,
    started_at  TEXT NOT NULL,
    ended_at    TEXT NOT NULL,
    UNIQUE (job_id, stage)
);
CREATE INDEX idx_stage_timing_job_id ON stage_timing(job_id);

-- Saved detection and editing prompts.
CREATE TABLE prompt_preset (
    id          TEXT PRIMARY KEY,
    name        TEXT NOT NULL,
    is_builtin  INTEGER NOT NULL DEFAULT 0,
    prompt_text TEXT NOT NULL,
    kind        TEXT NOT NULL DEFAULT 'detect',
    created_at  TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at  TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX idx_prompt_preset_kind ON prompt_preset(kind);

-- Saved Get Clips configurations, named without regard to case.
CREATE TABLE config_preset (
    id         TEXT PRIMARY KEY,
    name       TEXT NOT NULL COLLATE NOCASE UNIQUE,
    config     TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

-- The user's text and caption styles, named without regard to case per kind.
CREATE TABLE style_preset (
    id         TEXT PRIMARY KEY,
    name       TEXT NOT NULL COLLATE NOCASE,
    kind       TEXT NOT NULL,
    style      TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (kind, name)
);

-- Words the user censors, remembered as suggestions.
CREATE TABLE censor_word (
    word       TEXT PRIMARY KEY COLLATE NOCASE,
    uses       INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

-- Media imported into the library.
CREATE TABLE asset (
    id          TEXT PRIMARY KEY,
    kind        TEXT NOT NULL,
    name        TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    tags        TEXT NOT NULL DEFAULT '[]',
    path        TEXT NOT NULL,
    is_builtin  INTEGER NOT NULL DEFAULT 0,
    created_at  TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at  TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX idx_asset_kind ON asset(kind);

-- The user's edits and deletions of the built-in library items.
CREATE TABLE library_default_override (
    path        TEXT PRIMARY KEY,
    hidden      INTEGER NOT NULL DEFAULT 0,
    name        TEXT,
    description TEXT,
    tags        TEXT,
    updated_at  TEXT NOT NULL DEFAULT (datetime('now'))
);

-- Application-wide settings by key.
CREATE TABLE app_setting (
    key        TEXT PRIMARY KEY,
    value      TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// SQLite adds a NOT NULL column to an existing table only when it has a default that is not NULL,
// which is why muted carries DEFAULT 1. An asset row stored before this step reads back with
// source_url NULL, duration_ms NULL and muted 1. An insert that leaves muted out also gets 1, so
// footage that should be heard needs an explicit 0.
constexpr std::string_view k002AssetMedia = R"sql(-- Library media keep where a link import came from, the probed length of the
-- stored file, and whether footage plays silently as a B-roll fill. Every
-- column is nullable or defaulted, so earlier rows read back unchanged: they
-- stay muted, as B-roll always rendered before.
ALTER TABLE asset ADD COLUMN source_url TEXT;
ALTER TABLE asset ADD COLUMN duration_ms INTEGER;
ALTER TABLE asset ADD COLUMN muted INTEGER NOT NULL DEFAULT 1;
)sql";

// Earlier rows are not filled in, so a reader has to treat NULL and 'hd' alike. Unlike
// clip.status, the column has no CHECK: the database accepts any text here, and keeping to the two
// values is up to the code that writes it.
constexpr std::string_view k003ClipQuality = R"sql(-- What a rendered clip was made from: 'hd' (the working proxy) or 'full_hd'
-- (a master of at most 1080 lines). NULL, as on every clip rendered before
-- this column existed, means 'hd'.
ALTER TABLE clip ADD COLUMN quality TEXT;
)sql";

// SQLite can walk this ascending index backwards, so a newest-first query with a limit of 50 can
// stop after 50 entries. The next migration replaces the index, but this step stays in the list: a
// new database creates it here and drops it there, and one that stopped at this point still moves
// on correctly.
constexpr std::string_view k004VideoCreatedAtIndex = R"sql(-- The library lists videos newest first, a page at a time: with this index a
-- page walks the newest rows instead of sorting the whole table.
CREATE INDEX idx_video_created_at ON video(created_at);
)sql";

// A partial index holds just the rows that match its WHERE. A video whose jobs are all of kind
// 'transcribe' has no entry in idx_job_clip_video_id, so the probe for it ends at once with
// nothing found. Putting id second also gives videos created within the same second a fixed order,
// because created_at counts whole seconds. IF EXISTS lets the step pass on a database where the
// older index is already gone. A further kind of clip job would need a new index, in a new
// migration, together with the matching change to the queries.
constexpr std::string_view k005LibraryPageIndexes = R"sql(-- The library page and its count test each video for a Get Clips job, and a
-- deep page tests every video it skips. These two indexes let that test read
-- index pages only: the newest-first walk carries the video's id (it replaces
-- the index on created_at alone), and the Get Clips jobs have an index of their
-- own, so one probe answers it without reading job rows. The IN list must stay
-- written exactly as the queries write it, or the planner cannot use the index.
CREATE INDEX idx_video_created_at_id ON video(created_at, id);
DROP INDEX IF EXISTS idx_video_created_at;
CREATE INDEX idx_job_clip_video_id ON job(video_id) WHERE kind IN ('get-clips', 'rerun-get-clips');
)sql";

// The notice is separate from error_message, so a run that completed can carry one without looking
// failed. With no CHECK on the column, a further notice code needs no change to the table, but
// readers must be ready for a code they do not know.
constexpr std::string_view k006JobNotice = R"sql(-- What a run tells the user beside its clips ('not_english': they were chosen
-- from what the English-only speech model made of speech in another
-- language). NULL, as on every run before this column existed: nothing.
ALTER TABLE job ADD COLUMN notice TEXT;
)sql";

// The status list of clip has no value for a failed render, so it is this column, not status, that
// records the failure. Nothing in the schema clears it: the code that stores a successful render
// has to set it back to NULL, or the old reason stays beside a clip that is fine.
constexpr std::string_view k007ClipRenderError = R"sql(-- Why a clip's last render failed, in the stored form of the message the user
-- reads (a run that fails rendering keeps one reason, and its clips may have
-- failed for different ones). NULL once the clip renders, and on every clip
-- before this column existed.
ALTER TABLE clip ADD COLUMN render_error TEXT;
)sql";

}  // namespace

// The order matters: 002 to 007 change tables that 001 creates, and 005 drops the index that 004
// adds. Since a recorded name is what marks a migration as applied, a name must not change once a
// database has it: a renamed 002 would run again and fail on a column that already exists. Editing
// the SQL of a recorded entry does not reach such databases either, so a schema change goes in as
// a new entry at the end. The size 7 is written here and in db.hpp and has to grow in both; a size
// larger than the list would leave empty entries at the end.
const std::array<Migration, 7> MIGRATIONS = {{
    {"001_initial", k001Initial},
    {"002_asset_media", k002AssetMedia},
    {"003_clip_quality", k003ClipQuality},
    {"004_video_created_at_index", k004VideoCreatedAtIndex},
    {"005_library_page_indexes", k005LibraryPageIndexes},
    {"006_job_notice", k006JobNotice},
    {"007_clip_render_error", k007ClipRenderError},
}};

}  // namespace db
