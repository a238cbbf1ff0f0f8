#!/usr/bin/python3
"""Writes tiny random Gemma 4 text models in the layout of a multimodal repository (config.json with
the text settings under "text_config" and a mixed-precision quantization section; safetensors with
MLX affine codes, the text tensors under "language_model.model." and vision and audio tower tensors
beside them) and, with an independent forward pass in torch, the logits and greedy tokens the C++
decoder must reproduce.

Usage: make_gemma4_fixtures.py <output folder>

The architecture, as the public model descriptions give it: embeddings scaled by sqrt(hidden);
sliding-window and full-attention layers, each kind with its own head size and rotary positions
(full layers rotate only a fraction of each head, frequencies measured against the whole head);
RMSNorm on queries and keys (learned scale) and on values (no scale), no further score scale;
norms after attention and after the MLP as well as before; GeGLU (tanh) MLPs, twice as wide on the
last layers, which also reuse the keys and values of the last earlier layer of their kind; a
per-layer input (a row of a large table plus a projection of the embedding) gated into every
layer; a learned scalar on each layer's output; tied output projection with soft-capped logits.
"""
import json
import math
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from decoder_fixtures import (attend, rms_norm, rope, rotating_mask, store_modules, store_norms,  # noqa: E402
                              window_mask, write_reference, write_safetensors)

torch.set_num_threads(1)

PREFIX = "language_model.model."  # the layout of MLX repositories of this model
F = torch.nn.functional


def bf16(v):
    return float(torch.tensor(v, dtype=torch.float32).to(torch.bfloat16).float())


class Reference:
    def __init__(self, cfg, w):
        self.c, self.w = cfg, w

    def layer_source(self, l):
        c = self.c
        first = c["num_hidden_layers"] - c["num_kv_shared_layers"]
        if l < first:
            return l
        kind = c["layer_types"][l]
        return max(i for i in range(first) if c["layer_types"][i] == kind)

    def logits(self, tokens, capacity):
        c, w = self.c, self.w
        T = len(tokens)
        H, L, P = c["hidden_size"], c["num_hidden_layers"], c["hidden_size_per_layer_input"]
        nh, eps = c["num_attention_heads"], c["rms_norm_eps"]
        ids = torch.tensor(tokens)
        pos = torch.arange(T)
        full_mask = rotating_mask(T, capacity)
        sliding_mask = window_mask(T, c["sliding_window"])

        x = w["embed_tokens"][ids] * bf16(math.sqrt(H))
        table = w["embed_tokens_per_layer"][ids].reshape(T, L, P) * math.sqrt(P)
        proj = (x @ w["per_layer_model_projection"].T * H ** -0.5).reshape(T, L, P)
        per_layer = (rms_norm(proj, w["per_layer_projection_norm"], eps) + table) * 2 ** -0.5

        kv = {}
        for l in range(L):
            p = f"layers.{l}."
            kind = c["layer_types"][l]
            sliding = kind == "sliding_attention"
            hd = c["head_dim"] if sliding else c["global_head_dim"]
            rp = c["rope_parameters"][kind]
            pairs = int(rp.get("partial_rotary_factor", 1.0) * hd / 2)
            h = rms_norm(x, w[p + "input_layernorm"], eps)
            q = (h @ w[p + "self_attn.q_proj"].T).reshape(T, nh, hd)
            q = rope(rms_norm(q, w[p + "self_attn.q_norm"], eps), pos, rp["rope_theta"], pairs)
            src = self.layer_source(l)
            if src == l:
                k = (h @ w[p + "self_attn.k_proj"].T).reshape(T, -1, hd)
                v = (h @ w[p + "self_attn.v_proj"].T).reshape(T, -1, hd)
                k = rope(rms_norm(k, w[p + "self_attn.k_norm"], eps), pos, rp["rope_theta"], pairs)
                v = rms_norm(v, 1.0, eps)
                kv[l] = (k, v)
            k, v = kv[src]
            attn = attend(q, k, v, sliding_mask if sliding else full_mask, 1.0)
            x = x + rms_norm(attn @ w[p + "self_attn.o_proj"].T, w[p + "post_attention_layernorm"], eps)
            h = rms_norm(x, w[p + "pre_feedforward_layernorm"], eps)
            m = (F.gelu(h @ w[p + "mlp.gate_proj"].T, approximate="tanh") * (h @ w[p + "mlp.up_proj"].T)) @ w[p + "mlp.down_proj"].T
            x = x + rms_norm(m, w[p + "post_feedforward_layernorm"], eps)
            g = F.gelu(x @ w[p + "per_layer_input_gate"].T, approximate="tanh") * per_layer[:, l]
            x = x + rms_norm(g @ w[p + "per_layer_projection"].T, w[p + "post_per_layer_input_norm"], eps)
            x = x * w[p + "layer_scalar"]
        x = rms_norm(x, w["norm"], eps)
        logits = x @ w["embed_tokens"].T
        cap = c["final_logit_softcapping"]
        return torch.tanh(logits / cap) * cap


# Gemma's chat template: the system text is folded into the first user turn.
CHAT_TEMPLATE = """{{ bos_token }}
{%- if messages[0]['role'] == 'system' -%}
    {%- set first_user_prefix = messages[0]['content'] + '\n\n' -%}
    {%- set loop_messages = messages[1:] -%}
{%- else -%}
    {%- set first_user_prefix = "" -%}
    {%- set loop_messages = messages -%}
{%- endif -%}
{%- for message in loop_messages -%}
    {%- if (message['role'] == 'user') != (loop.index0 % 2 == 0) -%}
        {{ raise_exception("Conversation roles must alternate user/assistant/user/assistant/...") }}
    {%- endif -%}
    {%- if (message['role'] == 'assistant') -%}
        {%- set role = "model" -%}
    {%- else -%}
        {%- set role = message['role'] -%}
    {%- endif -%}
    {{ '<start_of_turn>' + role + '\n' + (first_user_prefix if loop.first else "") }}
    {{- message['content'] | trim }}
    {{- '<end_of_turn>\n' }}
{%- endfor -%}
{%- if add_generation_prompt -%}
    {{'<start_of_turn>model\n'}}
{%- endif -%}
"""


def write_tokenizer(folder, vocab_size):
    """A byte-fallback BPE tokenizer of Gemma's kind ("\u2581" for spaces, <0xNN> byte tokens,
    turn markers) sized to the tiny model's vocabulary."""
    specials = ["<pad>", "<eos>", "<bos>", "<unk>", "<start_of_turn>", "<end_of_turn>"]
    vocab = {t: i for i, t in enumerate(specials)}
    for b in range(256):
        vocab[f"<0x{b:02X}>"] = len(vocab)
    letters = "abcdefghijklmnopqrstuvwxyz"
    for c in "\u2581" + letters:
        vocab[c] = len(vocab)
    merges = []
    for a in "\u2581etaoinsr":
        for b in "etaoinsrhl":
            if len(vocab) < vocab_size and a + b not in vocab:
                vocab[a + b] = len(vocab)
                merges.append(f"{a} {b}")
    added = [{"id": i, "content": t, "single_word": False, "lstrip": False, "rstrip": False, "normalized": False,
              "special": True} for i, t in enumerate(specials)]
    tokenizer = {
        "version": "1.0",
        "added_tokens": added,
        "normalizer": {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"},
        "pre_tokenizer": {"type": "Split", "pattern": {"String": " "}, "behavior": "MergedWithPrevious", "invert": False},
        "decoder": {"type": "Sequence", "decoders": [{"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "},
                                                     {"type": "ByteFallback"}, {"type": "Fuse"}]},
        "model": {"type": "BPE", "unk_token": "<unk>", "fuse_unk": True, "byte_fallback": True, "vocab": vocab,
                  "merges": merges},
    }
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump(tokenizer, f)
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump({"bos_token": "<bos>", "eos_token": "<end_of_turn>", "add_bos_token": True,
                   "chat_template": CHAT_TEMPLATE}, f)
    return len(vocab)


def make_model(folder, seed):
    torch.manual_seed(seed)
    types = ["sliding_attention", "sliding_attention", "full_attention"] * 2
    text = {
        "model_type": "gemma4_text",
        "hidden_size": 64,
        "intermediate_size": 96,
        "num_hidden_layers": len(types),
        "num_attention_heads": 4,
        "num_key_value_heads": 1,
        "num_global_key_value_heads": None,
        "head_dim": 32,
        "global_head_dim": 64,
        "layer_types": types,
        "sliding_window": 8,
        "num_kv_shared_layers": 3,
        "use_double_wide_mlp": True,
        "hidden_size_per_layer_input": 16,
        "vocab_size": 300,
        "vocab_size_per_layer_input": 300,
        "max_position_embeddings": 1024,
        "rms_norm_eps": 1e-6,
        "final_logit_softcapping": 30.0,
        "hidden_activation": "gelu_pytorch_tanh",
        "attention_bias": False,
        "attention_k_eq_v": False,
        "enable_moe_block": False,
        "tie_word_embeddings": True,
        "rope_parameters": {
            "sliding_attention": {"rope_type": "default", "rope_theta": 10000.0},
            "full_attention": {"rope_type": "proportional", "partial_rotary_factor": 0.25, "rope_theta": 1000000.0},
        },
    }
    overrides = {
        PREFIX + "per_layer_model_projection": False,
        PREFIX + "embed_tokens_per_layer": {"group_size": 32, "bits": 8},
        PREFIX + "layers.0.mlp.down_proj": {"group_size": 32, "bits": 8},
        PREFIX + "layers.2.self_attn.q_proj": {"group_size": 64, "bits": 6},
    }
    for l in range(len(types)):
        overrides[PREFIX + f"layers.{l}.per_layer_projection"] = {"group_size": 16, "bits": 8}
    quant = {"group_size": 32, "bits": 4}
    quant.update(overrides)
    cfg = {
        "architectures": ["Gemma4ForConditionalGeneration"],
        "model_type": "gemma4",
        "text_config": text,
        "vision_config": {"model_type": "gemma4_vision", "hidden_size": 32},
        "audio_config": {"model_type": "gemma4_audio", "hidden_size": 32},
        "tie_word_embeddings": True,
        "quantization": quant,
        "quantization_config": quant,
    }
    H, I, V, L, P = 64, 96, 300, len(types), 16
    first_shared = L - text["num_kv_shared_layers"]
    modules = {"embed_tokens": (V, H, 1.0 / math.sqrt(H)), "embed_tokens_per_layer": (V, L * P, 1.0),
               "per_layer_model_projection": (L * P, H, 1.0)}
    norms = {"norm": H, "per_layer_projection_norm": P}
    for l, kind in enumerate(types):
        p = f"layers.{l}."
        hd = 32 if kind == "sliding_attention" else 64
        width = I * (2 if l >= first_shared else 1)
        shapes = [("self_attn.q_proj", 4 * hd, H), ("self_attn.o_proj", H, 4 * hd), ("mlp.gate_proj", width, H),
                  ("mlp.up_proj", width, H), ("mlp.down_proj", H, width), ("per_layer_input_gate", P, H),
                  ("per_layer_projection", H, P)]
        if l < first_shared:
            shapes += [("self_attn.k_proj", hd, H), ("self_attn.v_proj", hd, H)]
            norms[p + "self_attn.k_norm"] = hd
        for name, rows, cols in shapes:
            modules[p + name] = (rows, cols, 1.5 / math.sqrt(cols))
        norms.update({p + "input_layernorm": H, p + "post_attention_layernorm": H, p + "pre_feedforward_layernorm": H,
                      p + "post_feedforward_layernorm": H, p + "post_per_layer_input_norm": H, p + "self_attn.q_norm": hd})
    tensors, ref = {}, {}
    store_modules(tensors, ref, modules, lambda name: quant.get(PREFIX + name, {"bits": 4, "group_size": 32}),
                  torch.bfloat16, PREFIX)
    # Embeddings as small as trained ones (the residual is not just the current token); the final
    # norm brings the logits to a range below the soft cap.
    store_norms(tensors, ref, norms, PREFIX, lambda name: 3.0 if name == "norm" else 1.0)
    for l in range(L):
        s = (0.6 + 0.8 * torch.rand(1)).to(torch.bfloat16)
        tensors[PREFIX + f"layers.{l}.layer_scalar"] = s
        ref[f"layers.{l}.layer_scalar"] = s.float()
    # The towers a text engine never reads.
    tensors["vision_tower.encoder.layers.0.self_attn.q_proj.linear.weight"] = torch.randn(32, 32).to(torch.bfloat16)
    tensors["audio_tower.layers.0.feed_forward1.ffw_layer_1.linear.weight"] = torch.randn(64, 32).to(torch.bfloat16)
    tensors["embed_vision.embedding_projection.weight"] = torch.randn(H, 32).to(torch.bfloat16)
    tensors["embed_audio.embedding_projection.weight"] = torch.randn(H, 32).to(torch.bfloat16)

    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f, indent=2)
    write_safetensors(os.path.join(folder, "model.safetensors"), tensors)
    assert write_tokenizer(folder, V) <= V

    # Past the sliding window of 8 in every case; "long" also crosses a prompt chunk (256 tokens),
    # and "rotating" gives the full-attention layers a cache smaller than the sequence.
    write_reference(folder, Reference(text, ref), V, seed,
                    [("window", 11, 12, 1024), ("long", 300, 6, 1024), ("rotating", 30, 8, 20)])


def main():
    make_model(os.path.join(sys.argv[1], "gemma4-mixed"), 53)


if __name__ == "__main__":
    main()
