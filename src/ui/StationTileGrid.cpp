#include "ui/StationTileGrid.h"

#include <algorithm>
#include <cmath>

namespace tamberlow {
namespace {

// A tile's shape, width over height: room for a title, a state word and two message lines.
constexpr double kTileAspect = 1.6;

int Scaled(double value) {
    return static_cast<int>(std::lround(value));
}

int Clamp(double value, int low, int high) {
    return std::clamp(Scaled(value), low, high);
}

// A tile's padding, from its small type.
int Padding(const TileType& type) {
    return std::max(4, type.smallPx / 2);
}

// The line a text of `px` takes.
int Line(int px) {
    return Scaled(px * 1.3);
}

// The small type from the tile's height; then the state word, the largest (what went wrong
// must be what is seen first), and the title, each as large as the tile's width allows and
// as leaves room for a line of message and a line of detail.
TileType TypeFor(int width, int height) {
    TileType type;
    type.smallPx = std::min(Clamp(height / 12.5, 11, 28), std::max(11, width / 16));
    const int inner = std::max(1, width - 2 * Padding(type));
    const double room = height - 2 * Padding(type) - 3 * Line(type.smallPx);
    // "쓰는 중 100 %" is about 6.2 em wide; a slot's name of six or seven characters about 4.
    const double state = std::min({type.smallPx * 2.4, inner / 6.5, room / 2.45, 88.0});
    type.statePx = std::max(11, Scaled(state));
    const double title = std::min({type.smallPx * 2.1, inner / 4.5,
                                   (room - Line(type.statePx)) / 1.25, 80.0});
    type.titlePx = std::max(11, Scaled(title));
    return type;
}

}  // namespace

TileGrid LayOutTiles(int count, GridRect area, int gap) {
    TileGrid grid;
    if (count <= 0) {
        return grid;
    }
    double bestScale = -1;
    int bestWidth = 1;
    int bestHeight = 1;
    for (int columns = 1; columns <= count; ++columns) {
        const int rows = (count + columns - 1) / columns;
        const int width = std::max(1, (area.width - (columns + 1) * gap) / columns);
        const int height = std::max(1, (area.height - (rows + 1) * gap) / rows);
        const double scale = std::min(width / kTileAspect, static_cast<double>(height));
        if (scale > bestScale) {  // ties keep fewer columns
            bestScale = scale;
            grid.columns = columns;
            grid.rows = rows;
            bestWidth = width;
            bestHeight = height;
        }
    }
    for (int k = 0; k < count; ++k) {
        const int column = k % grid.columns;
        const int row = k / grid.columns;
        grid.tiles.push_back({area.x + gap + column * (bestWidth + gap),
                              area.y + gap + row * (bestHeight + gap), bestWidth, bestHeight});
    }
    grid.type = TypeFor(bestWidth, bestHeight);
    return grid;
}

TileParts LayOutTile(const GridRect& size, const TileType& type) {
    TileParts parts;
    const int pad = Padding(type);
    const int inner = std::max(1, size.width - 2 * pad);
    const int smallRow = Line(type.smallPx);
    int y = pad;

    const int titleRow = Scaled(type.titlePx * 1.25);
    const int titleWidth = Scaled(inner * 0.68);
    parts.title = {pad, y, titleWidth, titleRow};
    parts.time = {pad + titleWidth, y, inner - titleWidth, smallRow};
    y += titleRow;

    const int serialWidth = inner / 2;
    parts.serial = {pad, y, serialWidth, smallRow};
    parts.label = {pad + serialWidth, y, inner - serialWidth, smallRow};
    y += smallRow;

    const int stateRow = Line(type.statePx);
    parts.state = {pad, y, inner, stateRow};
    y += stateRow;

    // The rest: the bar or the message (two lines when there is room for two of detail),
    // then the detail.
    const int rest = std::max(0, size.height - pad - y);
    const int messageLines = rest >= 4 * smallRow ? 2 : 1;
    const int messageRow = std::min(rest, std::max(messageLines * smallRow, rest / 2));
    parts.bar = {pad, y + std::max(0, (messageRow - smallRow) / 2), inner,
                 std::min(messageRow, smallRow)};
    parts.message = {pad, y, inner, messageRow};
    parts.detail = {pad, y + messageRow, inner, rest - messageRow};
    return parts;
}

HeaderLayout LayOutHeader(int width, int height, int gap) {
    HeaderLayout header;
    header.jobPx = Clamp(height * 0.028, 13, 26);
    header.counterPx = Clamp(height * 0.055, 22, 56);
    header.buttonPx = Clamp(height * 0.03, 14, 28);
    const int inner = std::max(1, width - 2 * gap);
    header.job = {gap, gap, inner, Scaled(header.jobPx * 1.5)};
    const int counterHeight = Scaled(header.counterPx * 1.25 + header.counterPx * 0.5 * 1.4);
    const int buttonWidth = std::min(inner / 3, header.buttonPx * 7);
    const int top = header.job.Bottom() + gap / 2;
    header.counters = {gap, top, std::max(1, inner - buttonWidth - gap), counterHeight};
    header.button = {gap + inner - buttonWidth, top, buttonWidth, counterHeight};
    header.header = header.counters.Bottom();
    return header;
}

}  // namespace tamberlow
