#!/usr/bin/python3
"""Writes a tiny language model with random weights, for the tests that run
the real llama-server: a two-layer llama of width 64 (about 20 MB) with the
vocabulary and chat template of the built-in model's tokenizer family (Qwen),
written with llama.cpp's own gguf-py.

Its answers are noise, but they are real answers: the server loads it, applies
the chat template, and samples under a JSON schema's grammar as it would with
the built-in model.

usage: make_test_llm.py LLAMA_SOURCE_DIR OUT.gguf [SEED]
  LLAMA_SOURCE_DIR  the llama.cpp tree (its gguf-py and models/ vocabularies)
"""
import sys
from pathlib import Path

import numpy as np

VOCABULARY = "models/ggml-vocab-qwen35.gguf"
WIDTH = 64
LAYERS = 2
HEADS = 2
FEED_FORWARD = 128
CONTEXT = 65536
# ChatML, for a vocabulary that carries no template of its own.
CHAT_TEMPLATE = (
    "{% for message in messages %}<|im_start|>{{ message['role'] }}\n{{ message['content'] }}<|im_end|>\n"
    "{% endfor %}{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}"
)


def tokenizer_fields(gguf, vocabulary_path):
    """The tokenizer.* keys of a vocabulary file, with their types."""
    reader = gguf.GGUFReader(str(vocabulary_path))
    fields = []
    for name, field in reader.fields.items():
        if not name.startswith("tokenizer."):
            continue
        types = field.types
        sub_type = types[1] if types[0] == gguf.GGUFValueType.ARRAY else None
        fields.append((name, field.contents(), types[0], sub_type))
    return fields


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    source = Path(sys.argv[1])
    out = Path(sys.argv[2])
    seed = int(sys.argv[3]) if len(sys.argv) == 4 else 7
    sys.path.insert(0, str(source / "gguf-py"))
    import gguf

    fields = tokenizer_fields(gguf, source / VOCABULARY)
    vocab_size = next(len(value) for name, value, _, _ in fields if name == "tokenizer.ggml.tokens")

    writer = gguf.GGUFWriter(str(out), "llama")
    writer.add_name("brolvek-test-random")
    writer.add_context_length(CONTEXT)
    writer.add_embedding_length(WIDTH)
    writer.add_block_count(LAYERS)
    writer.add_feed_forward_length(FEED_FORWARD)
    writer.add_head_count(HEADS)
    writer.add_head_count_kv(HEADS)
    writer.add_rope_dimension_count(WIDTH // HEADS)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_vocab_size(vocab_size)
    writer.add_file_type(gguf.LlamaFileType.MOSTLY_F16)
    for name, value, vtype, sub_type in fields:
        writer.add_key_value(name, value, vtype, sub_type=sub_type)
    if not any(name == "tokenizer.chat_template" for name, _, _, _ in fields):
        writer.add_chat_template(CHAT_TEMPLATE)

    rng = np.random.default_rng(seed)

    def weights(*shape):
        return (rng.standard_normal(shape) * 0.05).astype(np.float16)

    def norm():
        return np.ones(WIDTH, dtype=np.float32)

    # numpy shapes are ggml's dimensions reversed; the output layer is the
    # embedding table itself (llama ties them when "output.weight" is absent).
    writer.add_tensor("token_embd.weight", weights(vocab_size, WIDTH))
    writer.add_tensor("output_norm.weight", norm())
    for layer in range(LAYERS):
        block = f"blk.{layer}"
        writer.add_tensor(f"{block}.attn_norm.weight", norm())
        for part in ("attn_q", "attn_k", "attn_v", "attn_output"):
            writer.add_tensor(f"{block}.{part}.weight", weights(WIDTH, WIDTH))
        writer.add_tensor(f"{block}.ffn_norm.weight", norm())
        writer.add_tensor(f"{block}.ffn_gate.weight", weights(FEED_FORWARD, WIDTH))
        writer.add_tensor(f"{block}.ffn_up.weight", weights(FEED_FORWARD, WIDTH))
        writer.add_tensor(f"{block}.ffn_down.weight", weights(WIDTH, FEED_FORWARD))

    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


if __name__ == "__main__":
    main()
