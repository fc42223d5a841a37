/*
 * Turns what was learned from loading a flash update file into JSON, adding to the caller's object
 * or returning a new one for each block.
 */
#include "cli/ImageJson.h"

namespace tamberlow::cli {

records::JsonObject& AddStoppedAt(records::JsonObject& out, const LoadResult& load) {
    if (!load.textLeft) {
        return out.Null("stopped_at");
    }
    return out.Object(
        "stopped_at",
        records::JsonObject().Number("line", load.stopLine).Number("column", load.stopColumn));
}

records::JsonObject BlockJson(const Block& block) {
    return records::JsonObject().Number("offset", block.offset).Number("length", block.length);
}

}  // namespace tamberlow::cli
