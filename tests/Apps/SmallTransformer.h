#pragma once

#include <string>

// A transformer model file small enough for a training run to take a fraction of a
// second, and a short training text for it.

// "Small": two layers, untied, grouped-query attention, swiglu (every resident path),
// context 8, byte vocabulary.
inline const std::string kSmallTransformerModel =
    "nivora \"3.0\";\nruntime \"transformer\";\n"
    "transformer Small {\n  vocabulary 258;\n  context 8;\n  layers 2;\n  model_dim 8;\n"
    "  ffn_dim 12;\n  query_heads 4;\n  kv_heads 2;\n  head_dim 2;\n  feed_forward swiglu;\n"
    "  tied_embeddings false;\n"
    "  input { name tokens; kind token_ids; width 1; schema \"\"; }\n"
    "  output { name logits; kind logits; width 258; schema \"bytes\"; }\n}\n";

// Three lines of Czech text: multi-byte UTF-8, far more bytes than a context.
inline const std::string kTrainingCorpus =
    "Ráno jsem vstal brzy a uvařil si čaj. Na ulici bylo ticho.\n"
    "Kočka spí na parapetu a večer jde zkontrolovat misku.\n"
    "Soused opravuje kolo a říká, že v létě pojede k moři.\n";
