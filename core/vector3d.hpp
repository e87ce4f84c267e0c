#pragma once

namespace morvane {

// Plain 3-vector in metres. Field order and width are shared with the
// companion module, which reads and writes these records directly.
struct Vector3d {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

static_assert(sizeof(Vector3d) == 3 * sizeof(double), "Vector3d must stay three packed doubles");

}  // namespace morvane
