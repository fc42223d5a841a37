#include "cli/ImageJson.h"

namespace tamberlow::cli {

JsonObject& AddStoppedAt(JsonObject& out, const LoadResult& load) {
    if (!load.textLeft) {
        return out.Null("stopped_at");
    }
    return out.Object("stopped_at",
                      JsonObject().Number("line", load.stopLine).Number("column", load.stopColumn));
}

JsonObject BlockJson(const Block& block) {
    return JsonObject().Number("offset", block.offset).Number("length", block.length);
}

}  // namespace tamberlow::cli
