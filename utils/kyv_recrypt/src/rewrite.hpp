// Rewriting files without ever leaving a half-rewritten file behind.
//
// The transformed copy of a file is written into a temporary file beside it
// (CopyFile, copy.hpp), through the buffers and threads of a Copier
// (copier.hpp), which flushes large copies as they are finished (Flusher,
// flusher.hpp). Copies are put in place in batches (Batch, batch.hpp): each
// copy is flushed to disk and so are their directories, the batch is
// recorded in the run's journal with each copy's size and inode number (one
// flush), the copies are renamed over their files, each directory is
// flushed once more and the renames are recorded. A crash, a full disk or a
// failing transform before a copy's journal line leaves its file as it was
// (the copy is removed or, after a crash, replaced by the next run); after
// it, the next run puts the recorded copy in place or finds it there. The
// copy keeps the file's permission bits and owner.
#pragma once

#include "batch.hpp"
#include "copier.hpp"
#include "copy.hpp"
#include "flusher.hpp"
