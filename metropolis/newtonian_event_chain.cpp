// Newtonian event chains (Klement and Engel, J. Chem. Phys. 150, 174108
// (2019)): the active sphere moves along its own velocity, and a collision
// hands the chain on with the velocities an elastic collision of equal
// masses would give.
//
// Why the uniform measure on configurations stays invariant: take the lifted
// state (configuration, active sphere, velocities) with the active sphere
// uniform and the velocities independent Maxwell-Boltzmann (unit variance
// per component). In a time dt the active sphere i moves by v_i dt. When i
// touches a sphere j ahead, with unit normal n from i to j, the flux into
// contact is v_i . n per unit contact area. The lifting gives j the velocity
// v_j + ((v_i - v_j) . n) n and i the velocity v_i - ((v_i - v_j) . n) n:
// the two normal components are exchanged, so j leaves contact with the
// same normal speed v_i . n that i arrived with, and the flux out equals the
// flux in. The exchange is a reflection in velocity space (volume
// preserving) and keeps the kinetic energy of the pair, so the
// Maxwell-Boltzmann weight is the same before and after. Inflow thus equals
// outflow at every instant (global balance), exactly as for straight chains.
// Drawing a fresh velocity for the sphere that starts each chain is a Gibbs
// step on the velocities, which keeps their distribution and lets the total
// momentum and energy (otherwise conserved by the collisions) vary.
//
// The chain runs for a fixed time; its displacement is the distance its
// active spheres moved, and the lifting separations along the direction of
// motion over that distance give beta P / rho as for straight chains.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "event_chain_geometry.hpp"
#include "event_chain_simulator.hpp"

namespace morvane {

namespace {

double component(const Vector3d& v, int axis) { return axis == 0 ? v.x : (axis == 1 ? v.y : v.z); }

double& component(Vector3d& v, int axis) { return axis == 0 ? v.x : (axis == 1 ? v.y : v.z); }

// Centres lie in [0, L), so a difference lies in (-L, L) and one fold gives
// its image nearest to zero (`half` is 0.5 L).
double nearest_image(double difference, double length, double half) {
    const double lowered = difference > half ? difference - length : difference;
    return lowered < -half ? lowered + length : lowered;
}

double dot(const Vector3d& a, const Vector3d& b) { return (a.x * b.x + a.y * b.y) + a.z * b.z; }

}  // namespace

Vector3d EventChainSimulator::draw_velocity() {
    // Box-Muller, one normal number from each pair of draws, x then y then z.
    constexpr double two_pi = 6.283185307179586;
    Vector3d velocity;
    for (int axis = 0; axis < 3; ++axis) {
        const double radial = 1.0 - uniform_unit_interval(engine_);
        const double angle = uniform_unit_interval(engine_);
        component(velocity, axis) = std::sqrt(-2.0 * std::log(radial)) * std::cos(two_pi * angle);
    }
    return velocity;
}

// How far a sphere at `position` may move along the unit `direction` with
// every sphere it can touch on the way among the candidates of its start:
// up to half a cell margin past the faces of its cell on every axis with
// three cells or more, and half a box length along any other.
double EventChainSimulator::reach_along(const Vector3d& position, const Vector3d& direction) const {
    const MCDomain& box = *domain_;
    double reach = std::numeric_limits<double>::infinity();
    for (int axis = 0; axis < 3; ++axis) {
        const double along = std::fabs(component(direction, axis));
        if (along == 0.0) {
            continue;
        }
        const double length = box_length(box, axis);
        double room = 0.5 * length;
        if (cell_list_.is_active() && cell_list_.cell_counts()[static_cast<std::size_t>(axis)] >= 3) {
            const double width = cell_list_.cell_width(axis);
            const double coordinate = component(position, axis);
            const std::int32_t cell = cell_list_.cell_along_axis(coordinate, axis);
            const double face = component(direction, axis) > 0.0 ? static_cast<double>(cell + 1) * width - coordinate
                                                                  : coordinate - static_cast<double>(cell) * width;
            room = std::max(face, 0.0) + 0.5 * (width - 2.0 * largest_radius_);
        }
        reach = std::min(reach, room / along);
    }
    return reach;
}

// Flattened: the visitor, called for every candidate, is inlined into the
// cell walk rather than called through two lambdas.
__attribute__((flatten)) void EventChainSimulator::find_first_collision_along(std::int32_t sphere,
                                                                              const Vector3d& direction,
                                                                              double limit) {
    const MCDomain& box = *domain_;
    const Vector3d position = sphere_configuration_->center_positions[static_cast<std::size_t>(sphere)];
    const double radius = sphere_configuration_->radii_values[static_cast<std::size_t>(sphere)];
    const double touching_reach = touching_margin * 2.0 * largest_radius_;
    collision_sphere_ = -1;
    collision_displacement_ = std::numeric_limits<double>::infinity();
    collision_separation_ = 0.0;
    near_spheres_.clear();
    double horizon = limit + touching_reach;
    // Copied, so that the bookings below do not make the compiler reload them.
    const double length_x = box.length_x;
    const double length_y = box.length_y;
    const double length_z = box.length_z;
    const double half_x = 0.5 * length_x;
    const double half_y = 0.5 * length_y;
    const double half_z = 0.5 * length_z;
    // `offset`: the minimum image of the difference from the moving sphere.
    const auto examine = [&](std::int32_t other, const NeighbourCellList::Entry& entry, const Vector3d& offset) {
        const double sum = radius + entry.radius;
        const double squared_sum = sum * sum;
        const double contact = squared_sum * (1.0 + grazing_margin);
        const double ahead = dot(offset, direction);
        const double squared_distance = dot(offset, offset);
        // Below zero only by rounding, where it passes the test below as
        // zero would; clamped where it is used.
        const double squared_across_unclamped = squared_distance - ahead * ahead;
        // A sphere behind (moving away) at contact now is checked again at
        // the end; one ahead may be hit. Nine in ten candidates are neither:
        // the tests are combined without short-circuits, so a candidate
        // costs one well-predicted branch (NaN, the empty marker's, fails
        // every comparison).
        const bool at_contact_behind = (ahead <= 0.0) & (squared_distance < contact);
        const bool reachable_ahead =
            (ahead > 0.0) & (ahead - sum <= horizon) & (squared_across_unclamped < contact);
        if (!((at_contact_behind | reachable_ahead) & (entry.radius > 0.0)) || other == sphere) {
            return;
        }
        if (at_contact_behind) {
            near_spheres_.push_back({other, 0.0});
        } else if (record_sphere_ahead(other, ahead, squared_sum - std::max(squared_across_unclamped, 0.0))) {
            collision_offset_ = offset;
            horizon = std::min(horizon, collision_displacement_ + touching_reach);
        }
    };
    const auto examine_any_image = [&](std::int32_t other, const NeighbourCellList::Entry& entry) {
        examine(other, entry,
                {nearest_image(entry.x - position.x, length_x, half_x),
                 nearest_image(entry.y - position.y, length_y, half_y),
                 nearest_image(entry.z - position.z, length_z, half_z)});
    };
    if (cell_list_.neighbours_are_near_images()) {
        // Each cell names its spheres' image, which saves the nearest-image
        // folds of every candidate.
        std::array<Vector3d, 27> images;
        const std::size_t count =
            cell_list_.gather_with_images(position, gathered_spheres_.data(), gathered_cells_.data(), images);
        for (std::size_t k = 0; k < count; ++k) {
            const std::int32_t other = gathered_spheres_[k];
            const NeighbourCellList::Entry& entry = cell_list_.entry(other);
            const Vector3d& image = images[gathered_cells_[k]];
            examine(other, entry,
                    {(entry.x - position.x) + image.x, (entry.y - position.y) + image.y,
                     (entry.z - position.z) + image.z});
        }
        cell_list_.visit_unbinned(examine_any_image);
    } else {
        visit_candidates(position, examine_any_image);
    }
}

// Moves the sphere from `start` by `step` along the unit `direction`, or
// less when rounding would leave it overlapping a sphere (see the straight
// chains), and books the displacement.
void EventChainSimulator::end_flight(std::int32_t sphere, const Vector3d& start, const Vector3d& direction,
                                     double step) {
    const MCDomain& box = *domain_;
    const std::size_t index = static_cast<std::size_t>(sphere);
    const double unit = std::ldexp(std::max({box.length_x, box.length_y, box.length_z}), -52);
    Vector3d moved = start;
    Vector3d end = start;
    for (int back = 0;; ++back) {
        const double length = back == 0 ? step : step - std::ldexp(unit, back - 1);
        if (back > largest_step_back || !(length > 0.0)) {
            moved = start;
            end = start;
            break;
        }
        bool folded = false;
        for (int axis = 0; axis < 3; ++axis) {
            component(moved, axis) = component(start, axis) + length * component(direction, axis);
            component(end, axis) = fold_strictly_into_box(component(moved, axis), box_length(box, axis));
            folded = folded || component(end, axis) != component(moved, axis);
        }
        if (!(folded ? overlaps_any(sphere, end) : overlaps_near(sphere, end, step))) {
            break;
        }
    }
    Vector3d& travelled = cumulative_displacements_[index];
    travelled.x += moved.x - start.x;
    travelled.y += moved.y - start.y;
    travelled.z += moved.z - start.z;
    sphere_configuration_->center_positions[index] = end;
    if (cell_list_.is_active()) {
        cell_list_.move(sphere, end);
    }
}

void EventChainSimulator::run_newtonian_chain(double chain_time) {
    const std::size_t count = sphere_configuration_->center_positions.size();
    // The sphere first, then its fresh velocity.
    const std::size_t first = static_cast<std::size_t>(uniform_integer_below(engine_, count));
    velocities_[first] = draw_velocity();
    run_newtonian_chain_from(first, chain_time);
}

void EventChainSimulator::run_newtonian_chain_from(std::size_t first, double chain_time) {
    std::int32_t sphere = static_cast<std::int32_t>(first);
    double remaining = chain_time;
    double displacement = 0.0;
    while (remaining > 0.0) {
        Vector3d& velocity = velocities_[static_cast<std::size_t>(sphere)];
        const double speed = std::sqrt(dot(velocity, velocity));
        if (!(speed > 0.0)) {
            break;
        }
        const Vector3d direction{velocity.x / speed, velocity.y / speed, velocity.z / speed};
        const Vector3d start = sphere_configuration_->center_positions[static_cast<std::size_t>(sphere)];
        const double by_time = remaining * speed;
        const double limit = std::min(by_time, reach_along(start, direction));
        find_first_collision_along(sphere, direction, limit);
        const bool lifts = collision_sphere_ >= 0 && collision_displacement_ <= limit;
        const double step = lifts ? collision_displacement_ : limit;
        end_flight(sphere, start, direction, step);
        displacement += step;
        remaining = !lifts && limit == by_time ? 0.0 : remaining - step / speed;
        if (!lifts) {
            continue;
        }
        ++statistics_.liftings;
        statistics_.total_lifting_distance += collision_separation_;
        // The line of centres at contact, from the moving sphere to the one hit.
        const Vector3d contact{collision_offset_.x - step * direction.x, collision_offset_.y - step * direction.y,
                               collision_offset_.z - step * direction.z};
        const double contact_length = std::sqrt(dot(contact, contact));
        Vector3d& hit = velocities_[static_cast<std::size_t>(collision_sphere_)];
        if (contact_length > 0.0) {
            const Vector3d normal{contact.x / contact_length, contact.y / contact_length, contact.z / contact_length};
            const Vector3d relative{velocity.x - hit.x, velocity.y - hit.y, velocity.z - hit.z};
            const double exchanged = dot(relative, normal);
            velocity = {velocity.x - exchanged * normal.x, velocity.y - exchanged * normal.y,
                        velocity.z - exchanged * normal.z};
            hit = {hit.x + exchanged * normal.x, hit.y + exchanged * normal.y, hit.z + exchanged * normal.z};
        }
        sphere = collision_sphere_;
    }
    ++statistics_.completed_chains;
    statistics_.total_chain_length += displacement;
}

}  // namespace morvane
