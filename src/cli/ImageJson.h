// ImageJson: the JSON fields that describe a loaded flash update file, written the same way
// by `inspect` and by the `loaded` event of `flash --json`.
#pragma once

#include "download/FlashImage.h"
#include "records/Json.h"

namespace tamberlow::cli {

// Adds "stopped_at": {"line":L,"column":C} where the scan stopped at text that is not a
// value (1-based, the column in bytes), or null when it ran to the end of the file.
records::JsonObject& AddStoppedAt(records::JsonObject& out, const LoadResult& load);

// {"offset":O,"length":N}, the length header included.
records::JsonObject BlockJson(const Block& block);

}  // namespace tamberlow::cli
