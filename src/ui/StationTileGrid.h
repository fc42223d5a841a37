// StationTileGrid: where a station window puts its tiles, and how big it writes in them.
//
// The window is read from a step away by someone with a board in each hand, so the tiles
// take all the room below the header and the type grows with them. For `count` tiles in an
// area, the grid tries every number of columns and keeps the one whose tiles are largest for
// a tile's shape (about 1.6 wide for 1 high: a title, a state word, two lines of message);
// the tiles fill it row by row, in the order given (the window gives them ordered by slot
// name). Sizes are in pixels; nothing here knows a toolkit.
#pragma once

#include <vector>

namespace tamberlow {

struct GridRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int Right() const { return x + width; }
    int Bottom() const { return y + height; }
};

// The font heights (pixels, the cell height a toolkit asks for) of a tile's texts.
struct TileType {
    int titlePx = 0;  // the slot's name
    int statePx = 0;  // the state word ("✔ 완료", "쓰는 중 45 %")
    int smallPx = 0;  // the serial number, time, label, message and its English detail
};

struct TileGrid {
    int columns = 0;
    int rows = 0;
    std::vector<GridRect> tiles;  // `count` of them, row by row
    TileType type;
};

// The parts of one tile, from the top: the title with the time at its right, the serial
// number with the label at its right, the state word, then the bar (while writing) or the
// message, and the English detail at the bottom.
struct TileParts {
    GridRect title;
    GridRect time;
    GridRect serial;
    GridRect label;
    GridRect state;
    GridRect bar;
    GridRect message;
    GridRect detail;
};

// `gap`: pixels between tiles and around them. A count of 0 gives no tiles; an area too
// small for any gives tiles of at least 1 x 1 pixel, overlapping nothing.
TileGrid LayOutTiles(int count, GridRect area, int gap);

// The parts of a tile of `size` (its own coordinates: x and y from 0) in `type`.
TileParts LayOutTile(const GridRect& size, const TileType& type);

// The header above the tiles: the job line, and the counters in a row with the button at
// their right; `header` is how much of the window's height it takes.
struct HeaderLayout {
    int jobPx = 0;      // the job line's font
    int counterPx = 0;  // a counter's value; its name is written at half that
    int buttonPx = 0;   // the button's font
    GridRect job;
    GridRect counters;  // the row of counters (each gets an equal share of its width)
    GridRect button;
    int header = 0;
};

HeaderLayout LayOutHeader(int width, int height, int gap);

}  // namespace tamberlow
