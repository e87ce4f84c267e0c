/*
 * Tests SpatialGridIndex, which maps positions to integer cells and lists sphere indices stored in
 * nearby cells. Walled boxes clamp coordinates to the edge cells and periodic boxes wrap them,
 * both in cell_of and in the neighbour walk. The tests fix the exact order of the appended
 * listing, and check that any_sphere_near visits each distinct sphere once and stops at the first
 * true. They also check that cells survive growth of the cell table and that cells far too small
 * to count stay distinct.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "random_engine.hpp"
#include "spatial_grid_index.hpp"
#include "test_boxes.hpp"

namespace morvane {
namespace {

using test_support::make_cube;

using Indices = std::vector<std::uint64_t>;


// append_neighbor_sphere_indices adds to what is already in the vector, so this helper gives each
// query a fresh one.
Indices neighbors(const SpatialGridIndex& grid, const Vector3d& position, std::int64_t range) {
    Indices out;
    grid.append_neighbor_sphere_indices(position, range, out);
    return out;
}

// The exact 64-bit values pin the hash combine. Equality compares all three coordinates, and a
// differing z alone makes two cells unequal.
TEST(CellIndexHasher, FollowsTheGoldenRatioCombine) {
    // Expected values computed independently with Python integers mod 2^64.
    EXPECT_EQ(CellIndexHasher{}(CellIndex{1, 2, 3}), 14813675350809529595ULL);
    EXPECT_EQ(CellIndexHasher{}(CellIndex{-1, 0, 5}), 4108314948527809487ULL);
    EXPECT_TRUE(CellIndexEqual{}(CellIndex{1, -2, 3}, CellIndex{1, -2, 3}));
    EXPECT_FALSE(CellIndexEqual{}(CellIndex{1, -2, 3}, CellIndex{1, -2, 4}));
}

TEST(SpatialGridIndex, RejectsNonPositiveBoxLengths) {
    auto domain = make_cube(10.0, true);
    // Setting only y to zero is enough, since zero counts as not positive.
    domain->length_y = 0.0;
    try {
        SpatialGridIndex grid(domain, 1.0);
        FAIL() << "expected invalid_argument";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Box lengths must be positive.");
    }
}

// expected_cells is the cell count along x, and expected_ix is the x cell of coordinate x.
struct CellCase {
    const char* name;
    bool periodic;
    double length;
    double cell_size;
    double x;
    std::int64_t expected_cells;
    std::int64_t expected_ix;
};

class CellOf : public ::testing::TestWithParam<CellCase> {};

TEST_P(CellOf, MapsCoordinateToCell) {
    const CellCase c = GetParam();
    SpatialGridIndex grid(make_cube(c.length, c.periodic), c.cell_size);
    EXPECT_EQ(grid.cells_x, c.expected_cells);
    // Only x varies, and y and z stay at 0.5.
    EXPECT_EQ(grid.cell_of(Vector3d{c.x, 0.5, 0.5}).ix, c.expected_ix);
}

INSTANTIATE_TEST_SUITE_P(
    Grid, CellOf,
    ::testing::Values(CellCase{"walled_last_cell_is_clamped", false, 10.0, 3.0, 9.9, 3, 2},
                      CellCase{"walled_origin", false, 10.0, 3.0, 0.0, 3, 0},
                      CellCase{"walled_below_box_clamps_to_zero", false, 10.0, 3.0, -4.0, 3, 0},
                      CellCase{"periodic_strip_maps_to_cell_zero", true, 10.0, 3.0, 9.9, 3, 0},
                      CellCase{"periodic_inside", true, 10.0, 3.0, 8.9, 3, 2},
                      CellCase{"periodic_negative_wraps", true, 10.0, 3.0, -0.5, 3, 2},
                      CellCase{"cell_larger_than_box", true, 10.0, 25.0, 9.0, 1, 0}),
    [](const ::testing::TestParamInfo<CellCase>& info) { return std::string(info.param.name); });

TEST(SpatialGridIndex, ListsCellsXOuterZInnerAndInsertionOrderWithinACell) {
    // Periodic box of 10 with cells of 3: the neighbours of cell 2 are 1, 2, 0
    // in that order along each axis.
    SpatialGridIndex grid(make_cube(10.0, true), 3.0);
    const double center_of[3] = {1.5, 4.5, 7.5};  // cells 0, 1, 2
    // One sphere in cell (a, 0, 0) for every a, two in (2, 2, 2), later ones first in index.
    grid.insert_sphere(Vector3d{center_of[0], center_of[0], center_of[0]}, 10);
    grid.insert_sphere(Vector3d{center_of[1], center_of[0], center_of[0]}, 11);
    grid.insert_sphere(Vector3d{center_of[2], center_of[2], center_of[2]}, 7);
    grid.insert_sphere(Vector3d{center_of[2], center_of[0], center_of[0]}, 12);
    // 8.0/3 = 2.67 still falls in cell 2, so index 3 shares cell (2,2,2) with 7 and is listed
    // after it.
    grid.insert_sphere(Vector3d{center_of[2] + 0.5, center_of[2], center_of[2]}, 3);
    grid.insert_sphere(Vector3d{center_of[1], center_of[2], center_of[1]}, 5);

    // Query in cell (2, 2, 2): x runs 1, 2, 0; within x, y runs 1, 2, 0; z likewise.
    // (1,2,1) -> 5; (1,0,0) -> 11; (2,2,2) -> 7, 3; (2,0,0) -> 12; (0,0,0) -> 10.
    EXPECT_EQ(neighbors(grid, Vector3d{center_of[2], center_of[2], center_of[2]}, 1), (Indices{5, 11, 7, 3, 12, 10}));
    // Range 0: only the query's own cell.
    EXPECT_EQ(neighbors(grid, Vector3d{center_of[2], center_of[2], center_of[2]}, 0), (Indices{7, 3}));
    // A negative range lists nothing.
    EXPECT_EQ(neighbors(grid, Vector3d{center_of[2], center_of[2], center_of[2]}, -1), Indices{});

    // Appends without clearing what the caller had.
    Indices out{99};
    // Range 0 from cell (1,0,0) reaches only index 11, which is appended after the 99 already
    // there.
    grid.append_neighbor_sphere_indices(Vector3d{center_of[1], center_of[0], center_of[0]}, 0, out);
    EXPECT_EQ(out, (Indices{99, 11}));
}

TEST(SpatialGridIndex, WalledGridSkipsCellsOutsideTheBox) {
    SpatialGridIndex grid(make_cube(10.0, false), 3.0);
    grid.insert_sphere(Vector3d{9.5, 9.5, 9.5}, 0);  // cell (2, 2, 2)
    grid.insert_sphere(Vector3d{0.5, 0.5, 0.5}, 1);  // cell (0, 0, 0)
    // From the corner cell (0,0,0) the far corner is not a neighbour without wrap-around.
    EXPECT_EQ(neighbors(grid, Vector3d{0.1, 0.1, 0.1}, 1), Indices{1});
    EXPECT_EQ(neighbors(grid, Vector3d{0.1, 0.1, 0.1}, 2), (Indices{1, 0}));
}

TEST(SpatialGridIndex, CellLargerThanBoxIsVisitedOncePerBlockPosition) {
    for (const bool periodic : {true, false}) {
        // A cell of 25 on a box of 10 leaves one cell. A periodic range-1 block has 27 positions
        // that all wrap onto it, so both spheres are listed 27 times in insertion order. Walled,
        // the 26 outside positions are skipped.
        SpatialGridIndex grid(make_cube(10.0, periodic), 25.0);
        grid.insert_sphere(Vector3d{1.0, 2.0, 3.0}, 4);
        grid.insert_sphere(Vector3d{8.0, 2.0, 3.0}, 9);
        const Indices listed = neighbors(grid, Vector3d{5.0, 5.0, 5.0}, 1);
        const std::size_t repeats = periodic ? 27 : 1;
        ASSERT_EQ(listed.size(), 2 * repeats) << "periodic=" << periodic;
        for (std::size_t i = 0; i < repeats; ++i) {
            EXPECT_EQ(listed[2 * i], 4u);
            EXPECT_EQ(listed[2 * i + 1], 9u);
        }
    }
}

// The yes/no walk must see the distinct spheres of the listing, each once,
// also when the block wraps onto itself or is clipped by walls; a block wider
// than the occupied cells may instead visit every sphere once.
TEST(SpatialGridIndex, DistinctWalkSeesEachListedSphereOnce) {
    struct WalkCase {
        bool periodic;
        double length;
        double cell_size;
        std::int64_t range;
        std::size_t spheres;
    };
    // Cell 0.5 with range 40 gives blocks far wider than the 20 cells per axis. Range 0 checks the
    // single-cell case.
    const WalkCase cases[] = {
        {true, 10.0, 1.0, 1, 300},  {false, 10.0, 1.0, 1, 300}, {true, 10.0, 1.0, 3, 300},
        {false, 10.0, 1.0, 4, 300}, {true, 10.0, 4.0, 1, 50},   {true, 10.0, 3.0, 2, 50},
        {true, 10.0, 0.5, 40, 20},  {false, 10.0, 0.5, 40, 20}, {true, 10.0, 1.0, 0, 300},
    };
    RandomEngine engine(42);
    for (const WalkCase& c : cases) {
        auto domain = make_cube(c.length, c.periodic);
        SpatialGridIndex grid(domain, c.cell_size);
        std::set<std::uint64_t> all;
        for (std::size_t i = 0; i < c.spheres; ++i) {
            grid.insert_sphere(domain->sample_uniform_position(engine, 0.0), i);
            all.insert(i);
        }
        for (int query = 0; query < 200; ++query) {
            const Vector3d position = domain->sample_uniform_position(engine, 0.0);
            const Indices listed = neighbors(grid, position, c.range);
            const std::set<std::uint64_t> expected(listed.begin(), listed.end());
            std::multiset<std::uint64_t> walked;
            // The callback always answers no, so the walk never stops early and must visit every
            // candidate.
            grid.any_sphere_near(position, c.range, [&](std::uint64_t index) {
                walked.insert(index);
                return false;
            });
            const std::set<std::uint64_t> distinct(walked.begin(), walked.end());
            ASSERT_EQ(walked.size(), distinct.size()) << "a sphere was visited twice";
            // Wide blocks may instead visit every stored sphere once, hence the second choice.
            ASSERT_TRUE(distinct == expected || distinct == all)
                << "periodic=" << c.periodic << " cell=" << c.cell_size << " range=" << c.range;
        }
    }
}

TEST(SpatialGridIndex, DistinctWalkStopsAtTheFirstYes) {
    SpatialGridIndex grid(make_cube(10.0, true), 1.0);
    for (std::uint64_t i = 0; i < 5; ++i) {
        // Five spheres share cell (5,5,5), which is the query's own cell below.
        grid.insert_sphere(Vector3d{5.5, 5.5, 5.5}, i);
    }
    // Enough occupied cells elsewhere that a range-1 block is searched cell by cell.
    for (std::uint64_t i = 0; i < 40; ++i) {
        // These go in cells with x = 8, y from 0 to 9 and z from 4 to 7, which is 40 cells outside
        // the query block.
        grid.insert_sphere(Vector3d{8.5, 0.5 + static_cast<double>(i % 10), 4.5 + static_cast<double>(i / 10)}, 5 + i);
    }
    int calls = 0;
    // The second call answers yes, so the walk stops after exactly two calls and returns true.
    EXPECT_TRUE(grid.any_sphere_near(Vector3d{5.2, 5.2, 5.2}, 1, [&](std::uint64_t) { return ++calls == 2; }));
    EXPECT_EQ(calls, 2);
    // Cell (1,1,1) with range 1 spans cells 0 to 2, which hold no spheres. The callback is never
    // reached, so the result is false.
    EXPECT_FALSE(grid.any_sphere_near(Vector3d{1.2, 1.2, 1.2}, 1, [](std::uint64_t) { return true; }));
}

TEST(SpatialGridIndex, KeepsEveryCellThroughTableGrowth) {
    // Thousands of distinct cells force several rehashes; every cell keeps
    // its spheres in insertion order.
    SpatialGridIndex grid(make_cube(100.0, true), 1.0);
    std::uint64_t index = 0;
    for (int x = 0; x < 20; ++x) {
        for (int y = 0; y < 20; ++y) {
            for (int z = 0; z < 20; ++z) {
                grid.insert_sphere(Vector3d{x * 5.0 + 0.5, y * 5.0 + 0.5, z * 5.0 + 0.5}, index++);
                grid.insert_sphere(Vector3d{x * 5.0 + 0.7, y * 5.0 + 0.5, z * 5.0 + 0.5}, index++);
            }
        }
    }
    EXPECT_EQ(grid.occupied_cell_count(), 8000u);
    index = 0;
    for (int x = 0; x < 20; ++x) {
        for (int y = 0; y < 20; ++y) {
            for (int z = 0; z < 20; ++z) {
                const Indices own = neighbors(grid, Vector3d{x * 5.0 + 0.5, y * 5.0 + 0.5, z * 5.0 + 0.5}, 0);
                // Range 0 must give back exactly the pair, in insertion order.
                ASSERT_EQ(own, (Indices{index, index + 1}));
                index += 2;
            }
        }
    }
}

TEST(SpatialGridIndex, TinyCellsBeyondEveryIntegerCountStillKeepTheirSpheres) {
    // 1e13 cells per axis: the cell count no longer fits 64 bits, so cells
    // are told apart by their full coordinates.
    for (const bool periodic : {true, false}) {
        // Cells of 1e-12 on a box of 10 give about 1e13 cells per axis.
        SpatialGridIndex grid(make_cube(10.0, periodic), 1e-12);
        RandomEngine engine(7);
        auto domain = make_cube(10.0, periodic);
        std::vector<Vector3d> positions;
        for (std::uint64_t i = 0; i < 500; ++i) {
            positions.push_back(domain->sample_uniform_position(engine, 0.0));
            grid.insert_sphere(positions.back(), i);
        }
        // Adding a second sphere at positions[3] reuses its cell, so the count stays 500 and that
        // cell lists 3 then 500.
        grid.insert_sphere(positions[3], 500);
        EXPECT_EQ(grid.occupied_cell_count(), 500u);
        for (std::uint64_t i = 0; i < 500; ++i) {
            const Indices expected = i == 3 ? Indices{3, 500} : Indices{i};
            ASSERT_EQ(neighbors(grid, positions[i], 0), expected);
        }
        const CellIndex far = grid.cell_of(Vector3d{9.999999, 9.999999, 9.999999});
        // 9.999999 / 1e-12 is about 1e13, far above 2^42 ≈ 4.4e12.
        EXPECT_GT(far.ix, std::int64_t{1} << 42);
    }
}

}  // namespace
}  // namespace morvane
