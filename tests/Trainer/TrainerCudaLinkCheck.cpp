// Links the CUDA trainer's context, its kernels built by nvcc and cuBLAS.
// Building this proves that they link; it is not run, since no machine here
// has a GPU.
#include <cstdio>
#include <exception>

#include "Core/Device/Gemm.h"
#include "Core/Trainer/TrainingKernels.h"
#include "Core/Trainer/TransformerCudaContext.h"
#include "Core/Trainer/TransformerCudaError.h"

using namespace Pelorin::Core;

int main() {
  try {
    Trainer::TransformerCudaContext context(0);
    Trainer::TransformerCudaHandles& h = context.handles();
    auto* x = static_cast<double*>(h.allocator->allocate(4 * sizeof(double), h.stream));
    Trainer::checkCuda(Trainer::kernels::scale(h.stream, x, 4, 2.0), "scale");
    const double one = 1.0;
    const double zero = 0.0;
    Trainer::checkCublas(Device::gemm::dgemm(h.cublas, Device::gemm::Operation::Transpose,
                                             Device::gemm::Operation::NoTranspose, 2, 2, 2, &one,
                                             x, 2, x, 2, &zero, x, 2),
                         "cublasDgemm");
    h.allocator->deallocate(x, 4 * sizeof(double), h.stream);
    std::printf("%s / %s: ok\n", Device::backendName(), Device::gemm::implementationName());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
