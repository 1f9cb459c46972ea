// What a host does first on a processor it knows nothing of: ask, before
// anything else, whether the libraries can run here. Written in C, as the
// checks are declared for any host. Linked with both libraries whole, so that
// every start-up routine of theirs has run before main.
#include <stdio.h>

int wexlorn_cpu_supports_avx2(void);
void wexlorn_check_simd_env_or_abort(void);

int main(void) {
  wexlorn_check_simd_env_or_abort();
  printf("avx2=%d\n", wexlorn_cpu_supports_avx2());
  return 0;
}
