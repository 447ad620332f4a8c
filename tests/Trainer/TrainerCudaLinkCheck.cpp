// Links the CUDA trainer's context, its kernels built by nvcc and cuBLAS.
// Building this proves that they link; it is not run, since no machine here
// has a GPU.
#include <cstdio>
#include <exception>

#include "Core/Device/Gemm.h"
#include "Core/Trainer/TrainingKernels.h"
#include "Core/Trainer/TransformerCudaContext.h"
#include "Core/Trainer/TransformerCudaError.h"
#include "Core/Trainer/TransformerCudaTraining.h"
#include "Core/Trainer/WeightInit.h"

using namespace Pelorin::Core;

int main() {
  try {
    Trainer::TransformerCudaContext context(0);
    Trainer::TransformerCudaHandles& h = context.handles();
    // Four doubles through the context's allocator on its stream, enough for the 2 × 2 matrix that
    // scale and dgemm use; they are freed below with the same size and stream.
    auto* x = static_cast<double*>(h.allocator->allocate(4 * sizeof(double), h.stream));
    Trainer::checkCuda(Trainer::kernels::scale(h.stream, x, 4, 2.0), "scale");
    const double one = 1.0;
    const double zero = 0.0;
    // x is both operands and the output, and the result is never read; only the returned status is
    // checked, and a failing status is thrown and reported by the catch below.
    Trainer::checkCublas(Device::gemm::dgemm(h.cublas, Device::gemm::Operation::Transpose,
                                             Device::gemm::Operation::NoTranspose, 2, 2, 2, &one,
                                             x, 2, x, 2, &zero, x, 2),
                         "cublasDgemm");
    h.allocator->deallocate(x, 4 * sizeof(double), h.stream);
    // The resident trainer over the same context.
    Nivora::TransformerSpec spec;
    // The smallest dimensions that still give one layer, one query head and one KV head, so the
    // trainer is built and run with little work.
    spec.vocabulary = 4;
    spec.context = 2;
    spec.layers = 1;
    spec.modelDim = 2;
    spec.ffnDim = 2;
    spec.queryHeads = 1;
    spec.kvHeads = 1;
    spec.headDim = 2;
    Trainer::TransformerTrainingConfig config;
    config.datasetHash = "link";
    Trainer::TransformerCudaTrainer trainer(spec, Trainer::initializeWeights(spec), config, &h);
    Nivora::TokenBatch batch;
    batch.batch = 1;
    batch.width = 2;
    batch.tokens = {1, 2};
    // Tokens 1 and 2 and targets 2 and 3 all lie below vocabulary 4, and width 2 equals the spec's
    // context.
    const double loss = trainer.accumulate(batch, {2, 3});
    std::printf("loss %.6f\n", loss);
    std::printf("%s / %s: ok\n", Device::backendName(), Device::gemm::implementationName());
    return 0;
  } catch (const std::exception& e) {
    // Any std::exception from the checks or the trainer turns into exit code 1 with its message on
    // stderr.
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
