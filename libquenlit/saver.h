// Durable file saves: a file is replaced whole (a new file is written, flushed to the disk and
// renamed over the old one, so that a crash leaves the old file or the new one, never a part
// of either), either at once or through a saver, whose thread writes what is handed to it in
// batches with one flush of the file system for a whole batch.
//
// A session saves its torrents' resume files through a saver: a daemon that starts thousands
// of torrents saves each one's file, and flushing each file alone costs a disk flush (and,
// measured on ext4, far more processor time than the writing) with the session lock held.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Replaces `filename` by a file holding `text` now, leaving a file that holds the text
// already as it is. Returns 0, or the errno value of the failure, which is logged as an error
// naming the file (the old file is then kept). Any thread.
int ql_saveFile(const char* filename, std::string_view text) noexcept;

struct ql_saver;

// A saver with its writing thread. Returns null, with an error logged, when the thread cannot
// be started. The caller frees it with ql_saverFree. The functions below take a null saver
// too: it does at once what it is handed.
ql_saver* ql_saverNew() noexcept;

// Writes everything handed to the saver and not yet written, ends its thread and frees it.
// Null is ignored. Call it once nothing else uses the saver.
void ql_saverFree(ql_saver* saver) noexcept;

// Has `filename` replaced by a file holding `text` soon, as ql_saveFile would (a failure is
// logged there and then). A later put or remove of the same file that comes before the
// writing replaces this one. Any thread; never waits for the disk.
void ql_saverPut(ql_saver* saver, const std::string& filename, std::string text) noexcept;

// Has `filename` deleted soon, in its turn with the puts of the same file; a failure (such as
// a file that is not there) is ignored. Any thread; never waits for the disk.
void ql_saverRemove(ql_saver* saver, const std::string& filename) noexcept;

// Reads the file as it will be once the saver has done what it was handed: the text of the
// latest put not yet written, nothing after a remove not yet done (false, errno ENOENT),
// otherwise the file on disk as ql_loadFile reads it. Returns whether there is such a file.
// Any thread.
bool ql_saverLoad(ql_saver* saver, const char* filename, std::vector<uint8_t>& contents) noexcept;

// Waits until everything handed to the saver before this call is on disk (or has failed).
// Any thread but the saver's own.
void ql_saverFlush(ql_saver* saver) noexcept;
