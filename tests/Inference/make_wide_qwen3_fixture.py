#!/usr/bin/python3
"""Writes a Qwen3 model of the 8B model's width (hidden 4096, MLP 12288, 32 query and 8 key-value
heads of 128) with two layers and a small vocabulary, MLX affine 4-bit in groups of 64, and with an
independent torch forward pass the logits at every position of one prompt twice: from the
dequantised weights (what our products must reproduce) and from the float weights before they were
quantised (how far the weights' own 4-bit rounding moves the logits, the yardstick for any
rounding of ours).

Usage: make_wide_qwen3_fixture.py <output folder>

Writes <output>/qwen3-wide/: config.json, model.safetensors, prompt.json, and logits-quantised.f32
and logits-float.f32 ([positions][vocabulary] little-endian float32). Weights are made one layer at
a time so that the float and dequantised copies of the whole model are never held at once.
"""
import json
import math
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from decoder_fixtures import attend, rms_norm, rope, write_safetensors  # noqa: E402

H, I, NH, NKV, HD, LAYERS, VOCAB = 4096, 12288, 32, 8, 128, 2, 4096
GROUP, POSITIONS, SEED = 64, 320, 2027
EPS, THETA = 1e-6, 1000000.0


def quantize4(w):
    """MLX affine 4-bit quantisation of w [out, in] in groups of GROUP: (codes as uint32 words, F16
    scales, F16 biases, dequantised float32). Each byte holds column 2j in its low nibble and 2j+1
    in its high one, the 4-bit case of MLX's little-endian bit stream."""
    out, cols = w.shape
    g = w.reshape(out, cols // GROUP, GROUP)
    wmin, wmax = g.min(dim=2).values, g.max(dim=2).values
    scale = ((wmax - wmin) / 15).clamp(min=1e-4).to(torch.float16)
    bias = wmin.to(torch.float16)
    q = torch.round((g - bias.float()[..., None]) / scale.float()[..., None]).clamp(0, 15).to(torch.uint8)
    deq = (scale.float()[..., None] * q.float() + bias.float()[..., None]).reshape(out, cols)
    q = q.reshape(out, cols).numpy()
    packed = (q[:, 0::2] | (q[:, 1::2] << 4)).astype(np.uint8)
    return np.ascontiguousarray(packed).view("<u4").astype(np.uint32), scale, bias, deq


def main():
    folder = os.path.join(sys.argv[1], "qwen3-wide")
    os.makedirs(folder, exist_ok=True)
    gen = torch.Generator().manual_seed(SEED)
    tensors = {}

    def matrix(name, rows, cols, std):
        w = torch.randn(rows, cols, generator=gen) * std
        packed, scales, biases, deq = quantize4(w)
        tensors[name + ".weight"], tensors[name + ".scales"], tensors[name + ".biases"] = packed, scales, biases
        return w, deq

    def norm(name, size):
        w = (1.0 + 0.2 * torch.randn(size, generator=gen)).to(torch.bfloat16)
        tensors[name + ".weight"] = w
        return w.float()

    prompt = torch.randint(0, VOCAB, (POSITIONS,), generator=gen)
    embed_float, embed_deq = matrix("model.embed_tokens", VOCAB, H, 1.0)
    # Two passes side by side: [0] with the float weights, [1] with the dequantised ones.
    xs = [embed_float[prompt], embed_deq[prompt]]
    del embed_float, embed_deq
    pos = torch.arange(POSITIONS)
    visible = pos[None, :] <= pos[:, None]
    with torch.no_grad():
        for l in range(LAYERS):
            p = f"model.layers.{l}."
            shapes = [("self_attn.q_proj", NH * HD, H), ("self_attn.k_proj", NKV * HD, H),
                      ("self_attn.v_proj", NKV * HD, H), ("self_attn.o_proj", H, NH * HD),
                      ("mlp.gate_proj", I, H), ("mlp.up_proj", I, H), ("mlp.down_proj", H, I)]
            w = {name: matrix(p + name, rows, cols, 1.5 / math.sqrt(cols)) for name, rows, cols in shapes}
            n = {name: norm(p + name, size) for name, size in
                 [("input_layernorm", H), ("post_attention_layernorm", H), ("self_attn.q_norm", HD),
                  ("self_attn.k_norm", HD)]}
            for side in range(2):
                x = xs[side]
                m = {name: pair[side] for name, pair in w.items()}
                h = rms_norm(x, n["input_layernorm"], EPS)
                q = (h @ m["self_attn.q_proj"].T).reshape(POSITIONS, NH, HD)
                k = (h @ m["self_attn.k_proj"].T).reshape(POSITIONS, NKV, HD)
                v = (h @ m["self_attn.v_proj"].T).reshape(POSITIONS, NKV, HD)
                q = rope(rms_norm(q, n["self_attn.q_norm"], EPS), pos, THETA)
                k = rope(rms_norm(k, n["self_attn.k_norm"], EPS), pos, THETA)
                x = x + attend(q, k, v, visible, 1.0 / math.sqrt(HD)) @ m["self_attn.o_proj"].T
                h = rms_norm(x, n["post_attention_layernorm"], EPS)
                mlp = torch.nn.functional.silu(h @ m["mlp.gate_proj"].T) * (h @ m["mlp.up_proj"].T)
                xs[side] = x + mlp @ m["mlp.down_proj"].T
            del w
        final = norm("model.norm", H)
        head_float, head_deq = matrix("lm_head", VOCAB, H, 3.0 / math.sqrt(H))
        logits = [rms_norm(xs[0], final, EPS) @ head_float.T, rms_norm(xs[1], final, EPS) @ head_deq.T]

    config = {
        "architectures": ["Qwen3ForCausalLM"], "model_type": "qwen3", "hidden_size": H, "intermediate_size": I,
        "num_hidden_layers": LAYERS, "num_attention_heads": NH, "num_key_value_heads": NKV, "head_dim": HD,
        "vocab_size": VOCAB, "max_position_embeddings": 40960, "rms_norm_eps": EPS, "rope_theta": THETA,
        "rope_scaling": None, "attention_bias": False, "tie_word_embeddings": False, "torch_dtype": "bfloat16",
        "quantization": {"group_size": GROUP, "bits": 4}, "quantization_config": {"group_size": GROUP, "bits": 4},
    }
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=2)
    write_safetensors(os.path.join(folder, "model.safetensors"), tensors)
    with open(os.path.join(folder, "prompt.json"), "w") as f:
        json.dump({"prompt": prompt.tolist()}, f)
    for name, values in (("logits-float.f32", logits[0]), ("logits-quantised.f32", logits[1])):
        values.contiguous().numpy().astype("<f4").tofile(os.path.join(folder, name))


if __name__ == "__main__":
    main()
