// The station window's grid: every count of slots from 1 to 32 fits the screens a line
// uses, tile beside tile, and the type stays large enough to read from two metres.
#include "ui/StationTileGrid.h"

#include <gtest/gtest.h>

#include <string>

namespace tamberlow {
namespace {

constexpr int kGap = 8;

bool Overlap(const GridRect& a, const GridRect& b) {
    return a.x < b.Right() && b.x < a.Right() && a.y < b.Bottom() && b.y < a.Bottom();
}

bool Inside(const GridRect& inner, const GridRect& outer) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.Right() <= outer.Right() &&
           inner.Bottom() <= outer.Bottom();
}

std::string Describe(const GridRect& r) {
    return std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) +
           "+" + std::to_string(r.y);
}

// The client area of a maximised window: the screen less the task bar and the caption.
struct Screen {
    const char* name;
    int width;
    int height;
};
constexpr Screen kScreens[] = {
    {"1366x768", 1366, 700}, {"1024x768", 1024, 700}, {"1920x1080", 1920, 1010}};

GridRect TileArea(const Screen& screen) {
    const HeaderLayout header = LayOutHeader(screen.width, screen.height, kGap);
    return {0, header.header, screen.width, screen.height - header.header};
}

TEST(StationTileGrid, EveryCountFitsTileBesideTileInNameOrder) {
    for (const Screen& screen : kScreens) {
        const GridRect area = TileArea(screen);
        for (int count = 1; count <= 32; ++count) {
            SCOPED_TRACE(std::string(screen.name) + ", " + std::to_string(count) + " slots");
            const TileGrid grid = LayOutTiles(count, area, kGap);
            ASSERT_EQ(grid.tiles.size(), static_cast<std::size_t>(count));
            EXPECT_EQ(grid.rows, (count + grid.columns - 1) / grid.columns);
            for (int k = 0; k < count; ++k) {
                const GridRect& tile = grid.tiles[static_cast<std::size_t>(k)];
                EXPECT_TRUE(Inside(tile, area)) << "tile " << k << " " << Describe(tile);
                if (k > 0) {
                    const GridRect& before = grid.tiles[static_cast<std::size_t>(k - 1)];
                    // Row by row: the next tile is to the right, or starts the next row.
                    EXPECT_TRUE(tile.y == before.y ? tile.x > before.x
                                                   : tile.y > before.y && tile.x < before.x)
                        << "tile " << k;
                }
                for (int j = 0; j < k; ++j) {
                    EXPECT_FALSE(Overlap(tile, grid.tiles[static_cast<std::size_t>(j)]))
                        << "tiles " << j << " and " << k;
                }
            }
            // No empty row, and no empty column left when more slots than columns.
            EXPECT_GT(count, (grid.rows - 1) * grid.columns);
        }
    }
}

// Type heights in pixels a step away: letters of 6 mm read at 2 m; a 15.6" screen of
// 1366x768 shows 6 mm as about 24 pixels.
TEST(StationTileGrid, SixteenSlotsAreReadableFromTwoMetres) {
    for (const Screen& screen : {kScreens[0], kScreens[2]}) {
        SCOPED_TRACE(screen.name);
        const TileGrid grid = LayOutTiles(16, TileArea(screen), kGap);
        EXPECT_GE(grid.type.titlePx, 24);
        EXPECT_GE(grid.type.statePx, 24);
        EXPECT_GE(grid.type.smallPx, 12);
        const HeaderLayout header = LayOutHeader(screen.width, screen.height, kGap);
        EXPECT_GE(header.counterPx, 32) << "the counters are the largest type";
    }
    // Twice as many still read at arm's length.
    const TileGrid many = LayOutTiles(32, TileArea(kScreens[0]), kGap);
    EXPECT_GE(many.type.statePx, 16);
    EXPECT_GE(many.type.smallPx, 11);
}

TEST(StationTileGrid, ATilesPartsFitItAndTheStateWordFitsItsLine) {
    for (const Screen& screen : kScreens) {
        for (const int count : {1, 2, 5, 16, 32}) {
            SCOPED_TRACE(std::string(screen.name) + ", " + std::to_string(count) + " slots");
            const TileGrid grid = LayOutTiles(count, TileArea(screen), kGap);
            const GridRect tile{0, 0, grid.tiles[0].width, grid.tiles[0].height};
            const TileParts parts = LayOutTile(tile, grid.type);
            const GridRect texts[] = {parts.title, parts.time,    parts.serial, parts.label,
                                      parts.state, parts.message, parts.detail};
            for (std::size_t k = 0; k < std::size(texts); ++k) {
                EXPECT_TRUE(Inside(texts[k], tile)) << "part " << k << " " << Describe(texts[k]);
                for (std::size_t j = 0; j < k; ++j) {
                    EXPECT_FALSE(Overlap(texts[k], texts[j])) << "parts " << j << " and " << k;
                }
            }
            EXPECT_TRUE(Inside(parts.bar, parts.message)) << "the bar takes the message's place";
            // "쓰는 중 100 %" is about 6.2 em; a title of four characters about 2.5.
            EXPECT_LE(grid.type.statePx * 6.2, parts.state.width);
            EXPECT_LE(grid.type.titlePx * 2.5, parts.title.width);
            EXPECT_GE(parts.state.height, grid.type.statePx);
            EXPECT_GE(parts.title.height, grid.type.titlePx);
            EXPECT_GE(parts.message.height, grid.type.smallPx) << "a line of message at least";
            EXPECT_GE(parts.detail.height, grid.type.smallPx) << "a line of detail at least";
            EXPECT_GE(grid.type.statePx, grid.type.titlePx) << "the state is seen first";
        }
    }
}

TEST(StationTileGrid, NoSlotsNoTiles) {
    EXPECT_TRUE(LayOutTiles(0, {0, 0, 800, 600}, kGap).tiles.empty());
}

}  // namespace
}  // namespace tamberlow
