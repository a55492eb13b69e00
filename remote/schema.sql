-- The remote's library index (SQLite). Written by the scan alone; read by the page's requests.
-- Each "-- migration N" block moves a database from version N-1 to N (PRAGMA user_version);
-- a block once released is never edited: a change to the layout is a new block.

-- migration 1
-- One row per audio file met in a library folder, opened or refused. A rescan reads a file
-- again only when its size or modification time differs from the row's.
CREATE TABLE file (
    path    TEXT PRIMARY KEY,  -- absolute path below a library root
    folder  TEXT NOT NULL,     -- its folder: the album it belongs to
    size    INTEGER NOT NULL,  -- bytes, when it was read
    mtime   INTEGER NOT NULL,  -- modification time, nanoseconds since the epoch
    ok      INTEGER NOT NULL,  -- 1: the readers took it; 0: refused, `reason` says why
    reason  TEXT NOT NULL DEFAULT '',
    title   TEXT NOT NULL DEFAULT '',
    artist  TEXT NOT NULL DEFAULT '',
    album   TEXT NOT NULL DEFAULT '',
    number  INTEGER NOT NULL DEFAULT 0, -- track number; 0 when none
    seconds INTEGER NOT NULL DEFAULT 0, -- duration as far as the header tells
    format_id INTEGER NOT NULL DEFAULT 0, -- the upload format word (a different word in one
                                          -- folder makes the album unplayable)
    format  TEXT NOT NULL DEFAULT ''    -- "FLAC 24-bit 96 kHz", "DSF DSD64"
);
CREATE INDEX file_folder ON file(folder);

-- One row per folder holding audio files. The id stays the folder's across rescans.
CREATE TABLE album (
    id       INTEGER PRIMARY KEY AUTOINCREMENT,
    folder   TEXT NOT NULL UNIQUE,  -- absolute path of the folder
    title    TEXT NOT NULL,         -- album tag of the first track, else the folder's name
    artist   TEXT NOT NULL,         -- artist tag of the first track, else the parent's name
    tracks   INTEGER NOT NULL,      -- files the readers took
    seconds  INTEGER NOT NULL,
    format   TEXT NOT NULL,         -- the first track's format text
    playable INTEGER NOT NULL,      -- 1 when every file opens and all share one format
    problem  TEXT NOT NULL DEFAULT '',  -- why it is not playable
    cover_mime TEXT NOT NULL DEFAULT '',  -- empty: no cover
    cover_file TEXT NOT NULL DEFAULT '',  -- a picture file in the folder, else
    cover      BLOB                       -- the picture embedded in a track
);
