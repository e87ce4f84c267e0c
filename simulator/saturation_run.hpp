#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "interrupt_poll.hpp"
#include "simulator.hpp"

namespace morvane {

// One point of the approach to saturation: after this many trials of the
// equivalent uniform process the packing held this many spheres.
struct KineticsPoint {
    double equivalent_trials = 0.0;
    // Dimensionless time: equivalent trials times the volume of a sphere of
    // the saturation radius, over the box volume.
    double time = 0.0;
    std::uint64_t sphere_count = 0;
    double packing_fraction = 0.0;
};

enum class SaturationPhase { uniform, voxels, finished };

struct SaturationSettings {
    // The uniform phase ends once this many trials in a row were rejected.
    std::uint64_t uniform_phase_rejections = 2000;
    // Trials made among the voxels of one level, per voxel, before the
    // voxels are halved.
    double trials_per_voxel = 1.0;
    // Kinetics points per decade of dimensionless time.
    std::uint32_t kinetics_points_per_decade = 10;
    // Trials, or blocks and voxels examined, between two interrupt checks.
    std::uint64_t work_between_interrupt_checks = 4096;
};

// Grows the simulator's packing until no sphere of the saturation radius
// fits anywhere, and proves it.
//
// Trials first go on exactly as the engine's own run would make them
// (uniform positions; with enforced radii a drawn radius is retried until
// placed), until many trials in a row were rejected. Then the region of
// possible centres is divided into equal cubic voxels, and only voxels not
// yet proved to lie inside one exclusion sphere are kept; each trial draws
// a radius, picks one of those voxels uniformly and a uniform position in
// it. After a number of trials proportional to the voxels left, every voxel
// is halved along each axis and the halves proved covered are dropped. The
// run ends when no voxel is left: every possible centre then lies strictly
// inside the exclusion sphere of a placed sphere, by a margin far above the
// rounding of the engine's own overlap test.
//
// Because trials land uniformly in the union of the voxels, which holds
// every free position, the packing grows as uniform RSA would; a trial
// among the voxels stands for region volume / voxel volume uniform trials.
//
// With several radii the voxels are those of the smallest radius: a larger
// sphere fits only where a smaller one does, so they hold the positions of
// every radius, and saturation means that no sphere of the smallest radius,
// hence of no radius, fits. Every trial among the voxels then draws its own
// radius, because a radius retried until placed could be one that no longer
// fits anywhere.
//
// The state survives between calls of advance, so a run made in slices
// equals one uninterrupted run with the same seed.
class SaturationRun {
public:
    SaturationRun(std::shared_ptr<Simulator> simulator, double saturation_radius, SaturationSettings settings = {});

    // Makes trials until the packing is finished or `maximum_trials` trials
    // were made by this call (0: no limit); returns whether it is finished.
    // The installed interrupt check runs between trials and between voxels
    // examined and may throw: the run then resumes at the next call where it
    // stopped (a division of the voxels that was cut short is made afresh).
    bool advance(std::uint64_t maximum_trials);

    SaturationPhase phase() const { return phase_; }
    // Finished with every voxel proved covered.
    bool saturated() const { return phase_ == SaturationPhase::finished && unresolved_voxels_ == 0; }
    // Voxels given up at the finest level without a proof; zero in practice.
    std::uint64_t unresolved_voxels() const { return unresolved_voxels_; }
    std::size_t voxel_count() const { return voxels_.size(); }
    int voxel_level() const { return level_; }
    // An upper bound of the volume of centres where a sphere of the
    // saturation radius may still fit: the voxels' volume, or the whole
    // region of centres before the voxels exist.
    double remaining_volume() const;
    double region_volume() const;
    double saturation_radius() const { return saturation_radius_; }
    std::uint64_t trials() const { return trials_; }
    double equivalent_trials() const;
    const std::vector<KineticsPoint>& kinetics() const { return kinetics_; }
    const std::shared_ptr<Simulator>& simulator() const { return simulator_; }
    const SaturationSettings& settings() const { return settings_; }

private:
    struct Voxel {
        std::int64_t i;
        std::int64_t j;
        std::int64_t k;
    };
    struct Ball {
        std::array<double, 3> center;
        double contact;
    };

    void restart();
    void uniform_trial();
    void voxel_trial();
    void enter_voxel_phase(InterruptPoll& interrupt_poll);
    void halve_voxels(InterruptPoll& interrupt_poll);
    void start_level(std::vector<Voxel> voxels, int level);
    void finish();

    void region_bounds(std::array<double, 3>& low, std::array<double, 3>& high) const;
    std::array<double, 3> voxel_width(int level) const;
    void gather_balls(const std::array<double, 3>& middle, const std::array<double, 3>& half,
                      std::vector<Ball>& out) const;
    void collect_uncovered(const Voxel& voxel, int level, int target_level, const std::vector<Ball>& balls,
                           std::vector<Voxel>& out, std::vector<std::vector<Ball>>& pool, std::size_t depth) const;
    void record_kinetics();
    double current_time() const;

    std::shared_ptr<Simulator> simulator_;
    std::shared_ptr<SphereConfiguration> configuration_seen_;
    double saturation_radius_;
    SaturationSettings settings_;

    SaturationPhase phase_ = SaturationPhase::uniform;
    std::uint64_t trials_ = 0;
    bool radius_pending_ = false;
    double pending_radius_ = 0.0;

    // Equivalent uniform trials before the current stretch of trials, the
    // trials of that stretch and what each of them stands for.
    double equivalent_base_ = 0.0;
    std::uint64_t stretch_trials_ = 0;
    double stretch_weight_ = 1.0;

    std::array<double, 3> low_{};
    std::array<double, 3> block_width_{};
    std::array<std::int64_t, 3> blocks_{};
    double slack_ = 0.0;
    int level_ = 0;
    std::array<double, 3> width_{};
    int finest_level_ = 0;
    std::vector<Voxel> voxels_;
    std::uint64_t level_budget_ = 0;
    std::uint64_t level_trials_ = 0;
    std::uint64_t unresolved_voxels_ = 0;

    std::vector<KineticsPoint> kinetics_;
    std::int64_t next_kinetics_step_ = 0;
    double next_kinetics_time_ = 0.0;
};

}  // namespace morvane
