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
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from decoder_fixtures import (attend, rms_norm, rope, rotating_mask, store_modules, store_norms,  # noqa: E402
                              write_reference, write_safetensors)

torch.set_num_threads(1)


class Reference:
    """Qwen3 written from its architecture: pre-norm decoder, GQA with per-head q/k RMSNorm before
    RoPE, SwiGLU MLP, final RMSNorm, output projection (possibly the embedding table)."""

    def __init__(self, cfg, w):
        self.cfg, self.w = cfg, w

    def logits(self, tokens, capacity):
        return self.logits_of_embeddings(self.w["model.embed_tokens"][torch.tensor(tokens)], capacity)

    def logits_of_embeddings(self, x, capacity):
        """The same from the rows the tokens embed to (which a caller may replace)."""
        c, w = self.cfg, self.w
        T = x.shape[0]
        H, nh, nkv, hd = c["hidden_size"], c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"]
        eps = c["rms_norm_eps"]
        pos = torch.arange(T)
        visible = rotating_mask(T, capacity)
        for l in range(c["num_hidden_layers"]):
            p = f"model.layers.{l}."
            h = rms_norm(x, w[p + "input_layernorm"], eps)
            q = (h @ w[p + "self_attn.q_proj"].T).reshape(T, nh, hd)
            k = (h @ w[p + "self_attn.k_proj"].T).reshape(T, nkv, hd)
            v = (h @ w[p + "self_attn.v_proj"].T).reshape(T, nkv, hd)
            q = rope(rms_norm(q, w[p + "self_attn.q_norm"], eps), pos, c["rope_theta"])
            k = rope(rms_norm(k, w[p + "self_attn.k_norm"], eps), pos, c["rope_theta"])
            attn = attend(q, k, v, visible, 1.0 / math.sqrt(hd))
            x = x + attn @ w[p + "self_attn.o_proj"].T
            h = rms_norm(x, w[p + "post_attention_layernorm"], eps)
            gate = h @ w[p + "mlp.gate_proj"].T
            up = h @ w[p + "mlp.up_proj"].T
            x = x + (torch.nn.functional.silu(gate) * up) @ w[p + "mlp.down_proj"].T
        x = rms_norm(x, w["model.norm"], eps)
        head = w["model.embed_tokens"] if c["tie_word_embeddings"] else w["lm_head"]
        return x @ head.T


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
    store_modules(tensors, ref, modules, lambda name: overrides.get(name, {"bits": quant[0], "group_size": quant[1]}),
                  half)
    norms = {"model.norm": H}
    for l in range(layers):
        p = f"model.layers.{l}."
        norms.update({p + "input_layernorm": H, p + "post_attention_layernorm": H,
                      p + "self_attn.q_norm": cfg["head_dim"], p + "self_attn.k_norm": cfg["head_dim"]})
    store_norms(tensors, ref, norms)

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
    # "long" decodes over more cached positions than one run of the decode kernel takes.
    write_reference(folder, Reference(cfg, ref), V, seed,
                    [("whole", 9, 12, 512), ("rotating", 20, 10, 12), ("long", 300, 4, 512)])


PUBLISHED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "published")
# The sizes of the 8B model's published configuration, each divided alike so that a model of that
# layout fits a test; every other key stays as published.
QWEN3_8B_SIZES = {"hidden_size": 128, "intermediate_size": 384, "num_hidden_layers": 2, "num_attention_heads": 4,
                  "num_key_value_heads": 1, "head_dim": 32, "vocab_size": 320}


def published_model(out):
    """The published Qwen3-8B config.json at a test's size, with bfloat16 weights under the
    checkpoint's names, and beside it the configuration at full size with no weights."""
    with open(os.path.join(PUBLISHED, "Qwen3-8B", "config.json")) as f:
        published = json.load(f)
    cfg = dict(published)
    cfg.update(QWEN3_8B_SIZES)
    torch.manual_seed(53)
    H, I, V = cfg["hidden_size"], cfg["intermediate_size"], cfg["vocab_size"]
    qr, kvr = cfg["num_attention_heads"] * cfg["head_dim"], cfg["num_key_value_heads"] * cfg["head_dim"]
    modules = {"model.embed_tokens": (V, H, 1.0), "lm_head": (V, H, 3.0 / math.sqrt(H))}
    norms = {"model.norm": H}
    for l in range(cfg["num_hidden_layers"]):
        p = f"model.layers.{l}."
        for name, rows, cols in [("self_attn.q_proj", qr, H), ("self_attn.k_proj", kvr, H), ("self_attn.v_proj", kvr, H),
                                 ("self_attn.o_proj", H, qr), ("mlp.gate_proj", I, H), ("mlp.up_proj", I, H),
                                 ("mlp.down_proj", H, I)]:
            modules[p + name] = (rows, cols, 1.5 / math.sqrt(cols))
        norms.update({p + "input_layernorm": H, p + "post_attention_layernorm": H,
                      p + "self_attn.q_norm": cfg["head_dim"], p + "self_attn.k_norm": cfg["head_dim"]})
    tensors, ref = {}, {}
    store_modules(tensors, ref, modules, lambda name: False, None)  # as published: bfloat16, no codes
    store_norms(tensors, ref, norms)
    folder = os.path.join(out, "qwen3-8b-published")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f, indent=2)
    write_safetensors(os.path.join(folder, "model.safetensors"), tensors)
    write_reference(folder, Reference(cfg, ref), V, 53, [("whole", 9, 8, 512), ("rotating", 20, 6, 12)])

    full = os.path.join(out, "qwen3-8b-full-config")
    os.makedirs(full, exist_ok=True)
    with open(os.path.join(full, "config.json"), "w") as f:
        json.dump(published, f, indent=2)
    write_safetensors(os.path.join(full, "model.safetensors"),
                      {"model.norm.weight": torch.ones(published["hidden_size"], dtype=torch.bfloat16)})


def main():
    out = sys.argv[1]
    published_model(out)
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
