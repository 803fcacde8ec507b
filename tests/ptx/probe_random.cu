// Every generator of the random units, in device code: each must inline.
#include "qelcuda/qelcurandom1.h"
#include "qelcuda/qelxoroshiro.h"

namespace xr = qelcuda::random::xoroshiro;
namespace qr = qelcuda::random;

__global__ void exact_splitmix(uint64_t* out, uint32_t s32, uint64_t s64) {
  out[0] = xr::splitmix32_next(&s32);
  xr::splitmix64_next(&s64);
  out[1] = xr::splitmix64_nextint(&s64);
}

__global__ void exact_xoroshiro(uint64_t* out, uint32_t seed32, uint64_t seed64) {
  xr::xs64ss_state a(seed32);
  xr::xs128pp_state b(seed64);
  out[0] = xr::xs64ss_next(&a);
  out[1] = xr::xs128pp_next(&b);
  xr::xs128pp_jump(&b);
  out[2] = b.s[0] ^ xr::xs128pp_rotl(b.s[1], 7);
}

__global__ void exact_convenience(double* out, float* f, uint32_t seed, int low, int high) {
  xr::xs64ss_state st(seed);
  qr::rand_state_increment(3, &st);
  qr::rand_next(&st);
  out[0] = qr::randui32(&st);
  out[1] = qr::randint(low, high, &st);
  f[0] = qr::randf(&st);
  out[3] = qr::rand(&st);
}

// A caller's plain sums of draws: the draws' products must not fuse into them.
__global__ void mixed_sums(double* out, float* f, uint32_t seed) {
  xr::xs64ss_state st(seed);
  f[0] = f[1] + qr::randf(&st);
  out[0] = out[1] + qr::rand(&st);
}
__global__ void mathref_sums(double* out, float* f) {
  f[0] = f[1] + f[2];
  out[0] = out[1] + out[2];
}

// Through the device's logarithm and cosine; the caller's add is plain.
__global__ void mixed_normal(double* out, float* f, uint32_t seed) {
  xr::xs64ss_state st(seed);
  f[0] = f[1] + qr::randnf(&st);
  out[0] = out[1] + qr::randn(&st);
}
__global__ void mathref_normal(double* out, float* f) {
  f[0] = logf(f[2]);
  f[1] = cosf(f[3]);
  f[4] = f[5] + f[6];
  out[0] = log(out[2]);
  out[1] = cos(out[3]);
  out[4] = out[5] + out[6];
}
