// The vector and matrix types against GLM and Eigen on the same work: each side
// maps one operation over arrays of 10 million items, with the same loop on the
// same CPU threads (those of the host backend's launches), so that only the
// per-item code differs. Every side reads its operands straight from its
// arrays, except where two results come from one matrix (det and inverse):
// there every side reads it into a local first, so that no side pays for the
// store of one result possibly aliasing its input.
#include "harness.h"
#include "qelcuda/cuvec3.h"
#include "qelcuda/cuvec4.h"
#include "qelcuda/qelxoroshiro.h"

#define GLM_ENABLE_EXPERIMENTAL
#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <glm/glm.hpp>
#include <glm/gtx/rotate_vector.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr size_t items = 10'000'000;

using qelcuda::cumat3;
using qelcuda::cumat4;
using qelcuda::cuvec3;

// Runs f(i) for every i in [0, count), in contiguous pieces on the CPU threads.
template <class F>
void each(size_t count, const F& f) {
  qelcuda::hostrt::parallel_for(
      count,
      [](void* ctx, size_t begin, size_t end) {
        const F& fn = *static_cast<const F*>(ctx);
        for (size_t i = begin; i < end; ++i) fn(i);
      },
      const_cast<F*>(&f));
}

// Values in [-1, 1), the same sequence for every library.
std::vector<double> uniform(size_t count, uint64_t seed) {
  std::vector<double> v(count);
  qelcuda::random::xoroshiro::xs128pp_state st(seed);
  for (double& x : v) x = double(qelcuda::random::xoroshiro::xs128pp_next(&st) >> 11) * 0x1p-52 - 1.0;
  return v;
}

// Column-major n x n matrices with a strong diagonal, so none is near singular.
std::vector<double> matrices(size_t count, int n, uint64_t seed) {
  std::vector<double> v = uniform(count * n * n, seed);
  for (size_t m = 0; m < count; ++m)
    for (int k = 0; k < n; ++k) v[m * n * n + k * (n + 1)] += 4.0;
  return v;
}

// One library's array of items built from packed doubles, with `width` doubles each.
template <class X, class Make>
std::vector<X> build(const std::vector<double>& packed, size_t width, const Make& make) {
  std::vector<X> out(packed.size() / width);
  each(out.size(), [&](size_t i) { out[i] = make(&packed[i * width]); });
  return out;
}

// A reference library's matrices with the elements of ours (column-major on every side).
template <class X, class M, class Make>
std::vector<X> build_from(const std::vector<M>& ours, const Make& make) {
  std::vector<X> out(ours.size());
  each(out.size(), [&](size_t i) { out[i] = make(ours[i].data()); });
  return out;
}

cuvec3 our_vec(const double* p) { return cuvec3(p[0], p[1], p[2]); }
glm::dvec3 glm_vec(const double* p) { return glm::dvec3(p[0], p[1], p[2]); }
Eigen::Vector3d eigen_vec(const double* p) { return Eigen::Vector3d(p[0], p[1], p[2]); }

struct vec_inputs {
  std::vector<double> a = uniform(3 * items, 1), b = uniform(3 * items, 2), angle = uniform(items, 3);
};

// eigen_bound < 0: the same bound as against GLM.
void compare_both(const std::string& op, const std::string& glm_ref, const std::string& eigen_ref, double bound,
                  const std::function<void()>& ours, const std::function<void()>& glm_side,
                  const std::function<void()>& eigen_side, double eigen_bound = -1) {
  qelcu_bench::compare(op, glm_ref, bound, ours, glm_side);
  qelcu_bench::compare(op, eigen_ref, eigen_bound < 0 ? bound : eigen_bound, ours, eigen_side);
}

void vector_group(const vec_inputs& in) {
  const auto oa = build<cuvec3>(in.a, 3, our_vec), ob = build<cuvec3>(in.b, 3, our_vec);
  const auto ga = build<glm::dvec3>(in.a, 3, glm_vec), gb = build<glm::dvec3>(in.b, 3, glm_vec);
  const auto ea = build<Eigen::Vector3d>(in.a, 3, eigen_vec), eb = build<Eigen::Vector3d>(in.b, 3, eigen_vec);
  std::vector<cuvec3> oout(items);
  std::vector<glm::dvec3> gout(items);
  std::vector<Eigen::Vector3d> eout(items);
  const auto ours_into = [&](const auto& fn) { return [&, fn] { each(items, [&](size_t i) { oout[i] = fn(i); }); }; };
  const auto glm_into = [&](const auto& fn) { return [&, fn] { each(items, [&](size_t i) { gout[i] = fn(i); }); }; };
  const auto eigen_into = [&](const auto& fn) { return [&, fn] { each(items, [&](size_t i) { eout[i] = fn(i); }); }; };

  compare_both("cuvec3_cross", "glm::cross", "Eigen cross", 1.0,
               ours_into([&](size_t i) { return qelcuda::cuvec3_cross(oa[i], ob[i]); }),
               glm_into([&](size_t i) { return glm::cross(ga[i], gb[i]); }),
               eigen_into([&](size_t i) -> Eigen::Vector3d { return ea[i].cross(eb[i]); }));

  compare_both("cuvec3_normalize", "glm::normalize", "Eigen normalized", 1.25,
               ours_into([&](size_t i) { return qelcuda::cuvec3_normalize(oa[i]); }),
               glm_into([&](size_t i) { return glm::normalize(ga[i]); }),
               eigen_into([&](size_t i) -> Eigen::Vector3d { return ea[i].normalized(); }));

  // The axis comes unnormalised on every side; each normalises it.
  const std::vector<double>& angle = in.angle;
  compare_both("rotmat_from_axisangle * v", "glm::rotate(v, angle, axis)", "Eigen AngleAxisd matrix * v", 1.0,
               ours_into([&](size_t i) { return qelcuda::rotmat_from_axisangle(oa[i], angle[i]) * ob[i]; }),
               glm_into([&](size_t i) { return glm::rotate(gb[i], angle[i], ga[i]); }),
               eigen_into([&](size_t i) -> Eigen::Vector3d {
                 return Eigen::AngleAxisd(angle[i], ea[i].normalized()).toRotationMatrix() * eb[i];
               }),
               1.2);
}

void mat3_group() {
  std::vector<double> det(items);
  {
    auto in = build<cumat3>(matrices(items, 3, 4), 9, [](const double* p) { return cumat3(p); });
    std::vector<cumat3> out(items);
    const auto ours = [&] {
      each(items, [&](size_t i) {
        cumat3 m = in[i];
        det[i] = m.det();
        out[i] = m.inverse();
      });
    };
    {
      const auto gin = build_from<glm::dmat3>(in, [](const double* p) {
        return glm::dmat3(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]);
      });
      std::vector<glm::dmat3> gout(items);
      qelcu_bench::compare("cumat3::det + inverse", "glm::determinant + glm::inverse (dmat3)", 1.0, ours, [&] {
        each(items, [&](size_t i) {
          const glm::dmat3 m = gin[i];
          det[i] = glm::determinant(m);
          gout[i] = glm::inverse(m);
        });
      });
    }
    const auto ein = build_from<Eigen::Matrix3d>(in, [](const double* p) { return Eigen::Matrix3d(p); });
    std::vector<Eigen::Matrix3d> eout(items);
    qelcu_bench::compare("cumat3::det + inverse", "Eigen Matrix3d determinant + inverse", 1.0, ours, [&] {
      each(items, [&](size_t i) {
        const Eigen::Matrix3d m = ein[i];
        det[i] = m.determinant();
        eout[i] = m.inverse();
      });
    });
  }
}

void mat4_group() {
  auto in = build<cumat4>(matrices(items, 4, 5), 16, [](const double* p) { return cumat4(p); });
  std::vector<cumat4> out(items);
  const auto ours = [&] {
    each(items, [&](size_t i) { out[i] = in[i].inverse(); });
  };
  {
    const auto gin = build_from<glm::dmat4>(in, [](const double* p) {
      glm::dmat4 m;
      for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) m[c][r] = p[4 * c + r];
      return m;
    });
    std::vector<glm::dmat4> gout(items);
    qelcu_bench::compare("cumat4::inverse", "glm::inverse (dmat4)", 1.2, ours,
                         [&] { each(items, [&](size_t i) { gout[i] = glm::inverse(gin[i]); }); });
  }
  const auto ein = build_from<Eigen::Matrix4d>(in, [](const double* p) { return Eigen::Matrix4d(p); });
  std::vector<Eigen::Matrix4d> eout(items);
  // The cofactor expansion is bounded against GLM's; Eigen's
  // factored form is shown beside it, with no bound of its own.
  qelcu_bench::compare("cumat4::inverse", "Eigen Matrix4d inverse", 0.0, ours,
                       [&] { each(items, [&](size_t i) { eout[i] = ein[i].inverse(); }); });
}

}  // namespace

QELCU_BENCH_GROUP(vecmat) {
  qelcu_bench::note(std::to_string(items) + " items per array, " + std::to_string(qelcuda::hostrt::threads()) +
                    " CPU threads (QELCU_THREADS), the same loop on every side");
  {
    const vec_inputs in;
    vector_group(in);
  }
  mat3_group();
  mat4_group();
}
