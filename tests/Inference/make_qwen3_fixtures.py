#!/usr/bin/python3
"""Writes tiny random Qwen3 models in the layout of MLX community repositories (config.json with a
quantization section, safetensors with MLX affine codes) and, with an independent forward pass in
torch, the logits and greedy tokens the C++ decoder must reproduce.

Usage: make_qwen3_fixtures.py <output folder> [--vocab N]

Each model folder gets reference.json: cases of a prompt, a key-value cache capacity, the greedy
continuation, and the logits before each generated token (float32, from the dequantised weights).
With --vocab N, it also writes "qwen3-vocab-N": the same tiny 4-bit model with a vocabulary of N
(that of a real tokenizer), for end-to-end runs through a tokenizer; it has no reference.json.
"""
import json
import math
import os
import struct
import sys

import numpy as np
import torch

torch.set_num_threads(1)

KEEP = 4  # positions a full rotating cache keeps at its start


def quantize(w, bits, group, half):
    """MLX affine quantisation of w [out, in]: returns (codes uint32 [out, in*bits/32], scales, biases
    in `half` dtype [out, in/group], and the dequantised float32 weights both sides compute with)."""
    out, cols = w.shape
    g = w.reshape(out, cols // group, group)
    wmin = g.min(dim=2).values
    wmax = g.max(dim=2).values
    levels = (1 << bits) - 1
    scale = ((wmax - wmin) / levels).clamp(min=1e-4).to(half)
    bias = wmin.to(half)
    q = torch.round((g - bias.float()[..., None]) / scale.float()[..., None]).clamp(0, levels).to(torch.int64)
    deq = (scale.float()[..., None] * q.float() + bias.float()[..., None]).reshape(out, cols)
    q = q.reshape(out, cols).numpy().astype(np.uint64)
    # Each row is a little-endian bit stream: code j occupies bits j*bits .. j*bits+bits-1.
    bitplanes = ((q[:, :, None] >> np.arange(bits, dtype=np.uint64)) & 1).reshape(out, cols * bits)
    words = bitplanes.reshape(out, cols * bits // 32, 32)
    packed = (words << np.arange(32, dtype=np.uint64)).sum(axis=2).astype(np.uint32)
    return packed, scale, bias, deq


def tensor_bytes(t):
    if isinstance(t, np.ndarray):
        dtype = {np.dtype(np.uint32): "U32", np.dtype(np.float32): "F32"}[t.dtype]
        return dtype, list(t.shape), np.ascontiguousarray(t).tobytes()
    dtype = {torch.float16: "F16", torch.bfloat16: "BF16", torch.float32: "F32"}[t.dtype]
    raw = t.contiguous().view(torch.int16 if t.dtype != torch.float32 else torch.int32).numpy().tobytes()
    return dtype, list(t.shape), raw


def write_safetensors(path, tensors):
    header = {"__metadata__": {"format": "mlx"}}
    blobs = []
    offset = 0
    for name in sorted(tensors):
        dtype, shape, raw = tensor_bytes(tensors[name])
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    text = json.dumps(header).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for b in blobs:
            f.write(b)


def rms_norm(x, w, eps):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w


def rope(x, positions, theta):
    # x [T, heads, dim]; "rotate half" pairing of i with i + dim/2
    dim = x.shape[-1]
    inv_freq = 1.0 / (theta ** (torch.arange(0, dim, 2, dtype=torch.float32) / dim))
    freqs = positions.float()[:, None] * inv_freq[None, :]
    emb = torch.cat([freqs, freqs], dim=-1)
    cos, sin = emb.cos()[:, None, :], emb.sin()[:, None, :]
    half = dim // 2
    rotated = torch.cat([-x[..., half:], x[..., :half]], dim=-1)
    return x * cos + rotated * sin


class Reference:
    """Qwen3 written from its architecture: pre-norm decoder, GQA with per-head q/k RMSNorm before
    RoPE, SwiGLU MLP, final RMSNorm, output projection (possibly the embedding table)."""

    def __init__(self, cfg, w):
        self.cfg, self.w = cfg, w

    def logits(self, tokens, capacity):
        c, w = self.cfg, self.w
        T = len(tokens)
        H, nh, nkv, hd = c["hidden_size"], c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"]
        eps = c["rms_norm_eps"]
        pos = torch.arange(T)
        i = pos[:, None]
        j = pos[None, :]
        keep = min(KEEP, capacity - 1)
        visible = (j <= i) & ((j < keep) | (j > i - (capacity - keep)))
        x = w["model.embed_tokens"][torch.tensor(tokens)]
        for l in range(c["num_hidden_layers"]):
            p = f"model.layers.{l}."
            h = rms_norm(x, w[p + "input_layernorm"], eps)
            q = (h @ w[p + "self_attn.q_proj"].T).reshape(T, nh, hd)
            k = (h @ w[p + "self_attn.k_proj"].T).reshape(T, nkv, hd)
            v = (h @ w[p + "self_attn.v_proj"].T).reshape(T, nkv, hd)
            q = rope(rms_norm(q, w[p + "self_attn.q_norm"], eps), pos, c["rope_theta"])
            k = rope(rms_norm(k, w[p + "self_attn.k_norm"], eps), pos, c["rope_theta"])
            # The cache holds keys and values in half precision.
            k = k.half().float()
            v = v.half().float()
            rep = nh // nkv
            k = k.repeat_interleave(rep, dim=1)
            v = v.repeat_interleave(rep, dim=1)
            scores = torch.einsum("ihd,jhd->hij", q, k) / math.sqrt(hd)
            scores = scores.masked_fill(~visible[None], float("-inf"))
            attn = torch.einsum("hij,jhd->ihd", scores.softmax(-1), v).reshape(T, nh * hd)
            x = x + attn @ w[p + "self_attn.o_proj"].T
            h = rms_norm(x, w[p + "post_attention_layernorm"], eps)
            gate = h @ w[p + "mlp.gate_proj"].T
            up = h @ w[p + "mlp.up_proj"].T
            x = x + (torch.nn.functional.silu(gate) * up) @ w[p + "mlp.down_proj"].T
        x = rms_norm(x, w["model.norm"], eps)
        head = w["model.embed_tokens"] if c["tie_word_embeddings"] else w["lm_head"]
        return x @ head.T


def write_reference(folder, model, vocab, seed, specs):
    """reference.json: for each (name, prompt length, steps, cache capacity), a random prompt, its
    greedy continuation and the logits before each generated token."""
    gen = torch.Generator().manual_seed(seed + 1)
    cases = []
    for name, prompt_len, steps, capacity in specs:
        prompt = torch.randint(0, vocab, (prompt_len,), generator=gen).tolist()
        tokens, logits = list(prompt), []
        with torch.no_grad():
            for _ in range(steps):
                out = model.logits(tokens, capacity)[-1]
                logits.append([float(v) for v in out])
                tokens.append(int(out.argmax()))
        cases.append({"name": name, "capacity": capacity, "prompt": prompt, "greedy": tokens[prompt_len:],
                      "logits": logits})
    with open(os.path.join(folder, "reference.json"), "w") as f:
        json.dump({"cases": cases}, f)


def make_model(folder, seed, quant, overrides, half, tied, theta, shards=1, layers=2, vocab=320, reference=True):
    torch.manual_seed(seed)
    cfg = {
        "architectures": ["Qwen3ForCausalLM"],
        "model_type": "qwen3",
        "hidden_size": 128,
        "intermediate_size": 192,
        "num_hidden_layers": layers,
        "num_attention_heads": 4,
        "num_key_value_heads": 2,
        "head_dim": 32,
        "vocab_size": vocab,
        "max_position_embeddings": 512,
        "rms_norm_eps": 1e-6,
        "rope_theta": theta,
        "rope_scaling": None,
        "attention_bias": False,
        "tie_word_embeddings": tied,
        "torch_dtype": "bfloat16",
    }
    section = {"group_size": quant[1], "bits": quant[0]}
    section.update(overrides)
    cfg["quantization"] = section
    cfg["quantization_config"] = section
    H, I, V = cfg["hidden_size"], cfg["intermediate_size"], cfg["vocab_size"]
    qr, kvr = cfg["num_attention_heads"] * cfg["head_dim"], cfg["num_key_value_heads"] * cfg["head_dim"]
    modules = {"model.embed_tokens": (V, H, 1.0)}
    if not tied:
        modules["lm_head"] = (V, H, 3.0 / math.sqrt(H))
    for l in range(layers):
        p = f"model.layers.{l}."
        for name, rows, cols in [("self_attn.q_proj", qr, H), ("self_attn.k_proj", kvr, H), ("self_attn.v_proj", kvr, H),
                                 ("self_attn.o_proj", H, qr), ("mlp.gate_proj", I, H), ("mlp.up_proj", I, H),
                                 ("mlp.down_proj", H, I)]:
            modules[p + name] = (rows, cols, 1.5 / math.sqrt(cols))
    tensors, ref = {}, {}
    for name, (rows, cols, std) in modules.items():
        w = torch.randn(rows, cols) * std
        spec = overrides.get(name, {"bits": quant[0], "group_size": quant[1]})
        if spec is False:
            stored = w.to(torch.bfloat16)
            tensors[name + ".weight"] = stored
            ref[name] = stored.float()
        else:
            packed, scales, biases, deq = quantize(w, spec["bits"], spec["group_size"], half)
            tensors[name + ".weight"] = packed
            tensors[name + ".scales"] = scales
            tensors[name + ".biases"] = biases
            ref[name] = deq
    norms = {"model.norm": H}
    for l in range(layers):
        p = f"model.layers.{l}."
        norms.update({p + "input_layernorm": H, p + "post_attention_layernorm": H,
                      p + "self_attn.q_norm": cfg["head_dim"], p + "self_attn.k_norm": cfg["head_dim"]})
    for name, size in norms.items():
        w = (1.0 + 0.2 * torch.randn(size)).to(torch.bfloat16)
        tensors[name + ".weight"] = w
        ref[name] = w.float()

    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f, indent=2)
    names = sorted(tensors)
    if shards == 1:
        write_safetensors(os.path.join(folder, "model.safetensors"), tensors)
    else:
        weight_map = {}
        per = math.ceil(len(names) / shards)
        for s in range(shards):
            shard = f"model-{s + 1:05d}-of-{shards:05d}.safetensors"
            part = {n: tensors[n] for n in names[s * per:(s + 1) * per]}
            write_safetensors(os.path.join(folder, shard), part)
            weight_map.update({n: shard for n in part})
        with open(os.path.join(folder, "model.safetensors.index.json"), "w") as f:
            json.dump({"metadata": {}, "weight_map": weight_map}, f, indent=2)

    if not reference:
        return
    write_reference(folder, Reference(cfg, ref), V, seed, [("whole", 9, 12, 512), ("rotating", 20, 10, 12)])


def main():
    out = sys.argv[1]
    make_model(os.path.join(out, "qwen3-q4"), 11, (4, 64), {}, torch.float16, tied=False, theta=1000000.0)
    make_model(os.path.join(out, "qwen3-q8-tied"), 23, (8, 32), {}, torch.bfloat16, tied=True, theta=10000.0)
    mixed = {
        "model.layers.0.mlp.down_proj": {"group_size": 64, "bits": 8},
        "model.layers.0.self_attn.v_proj": {"group_size": 32, "bits": 2},
        "model.layers.1.self_attn.q_proj": {"group_size": 32, "bits": 3},
        "model.layers.1.mlp.gate_proj": {"group_size": 64, "bits": 5},
        "model.layers.1.mlp.up_proj": {"group_size": 64, "bits": 6},
        "lm_head": False,
    }
    make_model(os.path.join(out, "qwen3-mixed"), 37, (4, 32), mixed, torch.float16, tied=False, theta=1000000.0,
               shards=2)
    if "--vocab" in sys.argv:
        vocab = int(sys.argv[sys.argv.index("--vocab") + 1])
        make_model(os.path.join(out, f"qwen3-vocab-{vocab}"), 41, (4, 64), {}, torch.float16, tied=True,
                   theta=1000000.0, vocab=vocab, reference=False)


if __name__ == "__main__":
    main()
