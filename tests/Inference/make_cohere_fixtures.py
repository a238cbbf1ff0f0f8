#!/usr/bin/python3
"""Writes a tiny random Cohere Transcribe model in the layout of the MLX model-hub repository
(config.json in NeMo's layout, model.safetensors with channels-last convolutions and every linear
layer as MLX affine 8-bit codes, tokenizer.model as a SentencePiece ModelProto) and, with an
independent forward pass in torch (float64) written from the published architecture (NeMo's
log-mel front end, the FastConformer encoder without input scaling, a projection into the
decoder's width, a pre-norm transformer decoder with a stored sinusoid table, greedy decoding after
the language prompt), what the C++ must reproduce:

  model/            the model folder
  speech.f32        3.37 s of speech-like audio
  encoded.f32       the encoder's output [frames][width]
  logits.f32        the decoder's logits before each greedy token (and before the end, if reached)
  expected.json     the prompt of "en", the greedy tokens of speech.f32 and their text
  damaged/<case>/   folders a loader must refuse

Usage: make_cohere_fixtures.py <output folder>
"""
import json
import math
import os
import shutil
import struct
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_parakeet_fixtures as enc  # noqa: E402  (the FastConformer reference)
from decoder_fixtures import quantize, write_safetensors  # noqa: E402

torch.set_num_threads(2)
D = torch.float64

# The encoder reference reads its sizes from its module.
enc.WIDTH, enc.HEADS, enc.LAYERS, enc.FFN, enc.SUB, enc.KERNEL = 48, 4, 2, 96, 8, 9
HIDDEN, HEADS, LAYERS, INNER, POSITIONS = 32, 4, 2, 64, 64
BITS, GROUP = 8, 16
MAX_NEW = 24
GUARD = 1e-2  # the "guard" model's log guard

# SentencePiece kinds: 1 normal, 2 unknown, 3 control, 4 user defined, 6 byte.
PIECES = [("<unk>", 2), ("<|nospeech|>", 4), ("<pad>", 3), ("<|endoftext|>", 4), ("<|startoftranscript|>", 4),
          ("<|pnc|>", 4), ("<|nopnc|>", 4), ("<|startofcontext|>", 4), ("<|emo:undefined|>", 4), ("<|en|>", 4),
          ("<|de|>", 4), ("<|ja|>", 4), ("<|noitn|>", 4), ("<|notimestamp|>", 4), ("<|nodiarize|>", 4),
          ("<0xE3>", 6), ("<0x81>", 6), ("<0x82>", 6), ("\u2581", 1)] + \
    [(p, 1) for p in ["\u2581the", "\u2581meet", "ing", "\u2581we", "\u2581plan", "s", "\u2581to", "day", "\u2581ok",
                      "ed", "a", "e", "i", "o", "u", "n", "t", "r", "\u2581a", "\u2581on", "\u00e9", "\u4f1a", "\u8b70"]]
VOCAB = len(PIECES)
IDS = {p: i for i, (p, _) in enumerate(PIECES)}
PROMPT = ["\u2581", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>", "<|en|>",
          "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"]


def config():
    return {
        "model_type": "cohere_asr",
        "vocab_size": VOCAB,
        "max_audio_clip_s": 35,
        "supported_languages": ["en", "de", "ja"],
        "preprocessor": {"sample_rate": 16000, "normalize": "per_feature", "window_size": 0.025,
                         "window_stride": 0.01, "window": "hann", "features": enc.MELS, "n_fft": enc.NFFT,
                         "log": True, "frame_splicing": 1, "dither": 1e-05, "pad_to": 0, "pad_value": 0.0,
                         "mag_power": 2.0, "log_zero_guard_type": "add", "log_zero_guard_value": 2.0 ** -24,
                         "exact_pad": False, "lowfreq": 0, "highfreq": None, "mel_norm": "slaney"},
        "encoder": {"feat_in": enc.MELS, "n_layers": enc.LAYERS, "d_model": enc.WIDTH, "subsampling": "dw_striding",
                    "subsampling_factor": 8, "subsampling_conv_channels": enc.SUB, "causal_downsampling": False,
                    "ff_expansion_factor": enc.FFN // enc.WIDTH, "self_attention_model": "rel_pos",
                    "n_heads": enc.HEADS, "xscaling": False, "pos_emb_max_len": 5000,
                    "conv_kernel_size": enc.KERNEL, "conv_norm_type": "batch_norm", "use_bias": True},
        "transf_decoder": {"config_dict": {"hidden_size": HIDDEN, "inner_size": INNER, "num_attention_heads": HEADS,
                                           "num_layers": LAYERS, "max_sequence_length": POSITIONS,
                                           "hidden_act": "relu", "pre_ln": True}},
        "head": {"hidden_size": HIDDEN, "num_classes": VOCAB, "log_softmax": True},
        "quantization": {"group_size": GROUP, "bits": BITS},
    }


def sinusoid_table(rows, width):
    pos = torch.arange(rows, dtype=D)[:, None]
    div = torch.exp(torch.arange(0, width, 2, dtype=D) * -(math.log(10000.0) / width))
    pe = torch.zeros(rows, width, dtype=D)
    pe[:, 0::2] = torch.sin(pos * div)
    pe[:, 1::2] = torch.cos(pos * div)
    return pe


def random_weights(gen):
    w = enc.random_weights(gen)  # the encoder's, and a transducer's the model does not have
    w = {k: v for k, v in w.items() if k.startswith("encoder.")}

    def normal(*shape, scale):
        return torch.randn(*shape, generator=gen, dtype=D) * scale

    def norm(name, n):
        w[name + ".weight"] = 1.0 + 0.2 * torch.randn(n, generator=gen, dtype=D)
        w[name + ".bias"] = normal(n, scale=0.1)

    def linear(name, rows, cols, bias=True, scale=None):
        w[name + ".weight"] = normal(rows, cols, scale=scale or 1.0 / math.sqrt(cols))
        if bias:
            w[name + ".bias"] = normal(rows, scale=0.1)

    linear("encoder_decoder_proj", HIDDEN, enc.WIDTH)
    e = "transf_decoder._embedding."
    w[e + "token_embedding.weight"] = normal(VOCAB, HIDDEN, scale=1.0)
    w[e + "position_embedding.pos_enc"] = sinusoid_table(POSITIONS, HIDDEN)
    norm(e + "layer_norm", HIDDEN)
    for layer in range(LAYERS):
        p = f"transf_decoder._decoder.layers.{layer}."
        for n in ("layer_norm_1", "layer_norm_2", "layer_norm_3"):
            norm(p + n, HIDDEN)
        for sub in ("first_sub_layer", "second_sub_layer"):
            for proj in ("query_net", "key_net", "value_net", "out_projection"):
                linear(p + sub + "." + proj, HIDDEN, HIDDEN)
        linear(p + "third_sub_layer.dense_in", INNER, HIDDEN)
        linear(p + "third_sub_layer.dense_out", HIDDEN, INNER)
    norm("transf_decoder._decoder.final_layer_norm", HIDDEN)
    linear("log_softmax.mlp.layer0", VOCAB, HIDDEN, scale=3.0 / math.sqrt(HIDDEN))
    # Text rather than tags, and long enough.
    w["log_softmax.mlp.layer0.bias"][: IDS["<0xE3>"]] -= 2.5
    w["log_softmax.mlp.layer0.bias"][IDS["<|endoftext|>"]] += 1.0
    return w


def is_linear(name, t):
    return name.endswith(".weight") and t.dim() == 2 and "norm" not in name


def checkpoint(w):
    """The repository's tensors, and the weights both sides compute with (the codes dequantised)."""
    stored, ref = {}, {}
    for name, t in w.items():
        if is_linear(name, t):
            packed, scales, biases, deq = quantize(t.to(torch.float32), BITS, GROUP, torch.float16)
            module = name[: -len(".weight")]
            stored[name] = packed
            stored[module + ".scales"] = scales
            stored[module + ".biases"] = biases
            ref[name] = deq.to(D)
            continue
        ref[name] = t.to(torch.float32).to(D)
        if t.dim() == 4:  # Conv2d [out, in, kh, kw] -> [out, kh, kw, in]
            t = t.permute(0, 2, 3, 1)
        elif t.dim() == 3:  # Conv1d [out, in, k] -> [out, k, in]
            t = t.permute(0, 2, 1)
        stored[name] = t.to(torch.float32).contiguous()
    return stored, ref


def encode(w, mel):
    x = enc.subsample(w, mel)  # no input scaling in this model
    for layer in range(enc.LAYERS):
        p = f"encoder.layers.{layer}."
        x = x + 0.5 * enc.feed_forward(w, p + "feed_forward1", enc.layer_norm(x, w, p + "norm_feed_forward1"))
        x = x + enc.rel_attention(w, p + "self_attn.", enc.layer_norm(x, w, p + "norm_self_att"))
        x = x + enc.conv_module(w, p + "conv.", enc.layer_norm(x, w, p + "norm_conv"))
        x = x + 0.5 * enc.feed_forward(w, p + "feed_forward2", enc.layer_norm(x, w, p + "norm_feed_forward2"))
        x = enc.layer_norm(x, w, p + "norm_out")
    return x


def ln(x, w, name):
    return F.layer_norm(x, (x.shape[-1],), w[name + ".weight"], w[name + ".bias"], eps=1e-5)


def lin(x, w, name):
    return x @ w[name + ".weight"].T + w[name + ".bias"]


def mha(w, name, query, keys, causal):
    Tq, Tk, hd = query.shape[0], keys.shape[0], HIDDEN // HEADS
    q = lin(query, w, name + ".query_net").view(Tq, HEADS, hd)
    k = lin(keys, w, name + ".key_net").view(Tk, HEADS, hd)
    v = lin(keys, w, name + ".value_net").view(Tk, HEADS, hd)
    scores = torch.einsum("ihd,jhd->hij", q, k) / math.sqrt(hd)
    if causal:
        mask = torch.ones(Tq, Tk, dtype=torch.bool).tril()
        scores = scores.masked_fill(~mask[None], float("-inf"))
    out = torch.einsum("hij,jhd->ihd", scores.softmax(-1), v).reshape(Tq, HIDDEN)
    return lin(out, w, name + ".out_projection")


def decoder_logits(w, memory, tokens):
    """The logits after every token of `tokens`, the whole sequence at once under a causal mask."""
    e = "transf_decoder._embedding."
    T = len(tokens)
    x = w[e + "token_embedding.weight"][tokens] + w[e + "position_embedding.pos_enc"][:T]
    x = ln(x, w, e + "layer_norm")
    for layer in range(LAYERS):
        p = f"transf_decoder._decoder.layers.{layer}."
        x = x + mha(w, p + "first_sub_layer", ln(x, w, p + "layer_norm_1"), ln(x, w, p + "layer_norm_1"), True)
        x = x + mha(w, p + "second_sub_layer", ln(x, w, p + "layer_norm_2"), memory, False)
        h = lin(ln(x, w, p + "layer_norm_3"), w, p + "third_sub_layer.dense_in").relu()
        x = x + lin(h, w, p + "third_sub_layer.dense_out")
    x = ln(x, w, "transf_decoder._decoder.final_layer_norm")
    return lin(x, w, "log_softmax.mlp.layer0")


def greedy(w, encoded, prompt):
    memory = lin(encoded, w, "encoder_decoder_proj")
    tokens, generated, logits = list(prompt), [], []
    while len(generated) < MAX_NEW:
        last = decoder_logits(w, memory, tokens)[-1]
        logits.append(last.numpy())
        best = int(torch.argmax(last))
        if best == IDS["<|endoftext|>"]:
            break
        generated.append(best)
        tokens.append(best)
    return generated, logits


def text_of(tokens):
    raw = b""
    for t in tokens:
        piece, kind = PIECES[t]
        if kind in (2, 3) or (piece.startswith("<|") and piece.endswith("|>")):
            continue
        raw += bytes([int(piece[3:5], 16)]) if kind == 6 else piece.encode()
    text = raw.decode("utf-8", errors="replace").replace("\u2581", " ")
    return text[1:] if text.startswith(" ") else text


def varint(n):
    out = b""
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out += bytes([byte | 0x80])
        else:
            return out + bytes([byte])


def model_proto(pieces):
    """A SentencePiece ModelProto: the pieces (field 1), then trainer settings (field 2) to skip."""
    out = b""
    for i, (piece, kind) in enumerate(pieces):
        raw = piece.encode()
        entry = b"\x0a" + varint(len(raw)) + raw + b"\x15" + struct.pack("<f", -float(i)) + b"\x18" + varint(kind)
        out += b"\x0a" + varint(len(entry)) + entry
    trainer = b"\x0a\x04test" + b"\x10" + varint(300)  # input "test", a varint field
    return out + b"\x12" + varint(len(trainer)) + trainer


def write_model(folder, stored, cfg, pieces=PIECES):
    os.makedirs(folder, exist_ok=True)
    write_safetensors(os.path.join(folder, "model.safetensors"), stored)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f, ensure_ascii=False, indent=1)
    with open(os.path.join(folder, "tokenizer.model"), "wb") as f:
        f.write(model_proto(pieces))
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump({"tokenizer_class": "CohereAsrTokenizer"}, f)


def save(path, array):
    np.ascontiguousarray(np.asarray(array, dtype=np.float32)).tofile(path)


def main():
    out = sys.argv[1]
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    gen = torch.Generator().manual_seed(25)
    stored, ref = checkpoint(random_weights(gen))
    cfg = config()
    write_model(os.path.join(out, "model"), stored, cfg)

    speech = enc.speech_like(3.37, 7)
    save(os.path.join(out, "speech.f32"), speech)
    prompt = [IDS[p] for p in PROMPT]
    with torch.no_grad():
        mel = enc.log_mel(speech.astype(np.float64))
        encoded = encode(ref, mel.to(torch.float32).to(D))
        save(os.path.join(out, "encoded.f32"), encoded.numpy())
        tokens, logits = greedy(ref, encoded, prompt)
    save(os.path.join(out, "logits.f32"), np.stack(logits))
    # The same model with a log guard large enough to change the quiet bins' features.
    guarded = json.loads(json.dumps(cfg))
    guarded["preprocessor"]["log_zero_guard_value"] = GUARD
    write_model(os.path.join(out, "guard"), stored, guarded)
    with torch.no_grad():
        mel = enc.log_mel(speech.astype(np.float64), GUARD)
        save(os.path.join(out, "encoded-guard.f32"), encode(ref, mel.to(torch.float32).to(D)).numpy())
    with open(os.path.join(out, "expected.json"), "w") as f:
        json.dump({"prompt": prompt, "tokens": tokens, "text": text_of(tokens), "maxNewTokens": MAX_NEW}, f,
                  ensure_ascii=False)

    def damaged(case, change_stored=None, change_config=None, pieces=PIECES, drop=None):
        folder = os.path.join(out, "damaged", case)
        ss = dict(stored)
        cc = json.loads(json.dumps(cfg))
        if change_stored:
            change_stored(ss)
        if change_config:
            change_config(cc)
        write_model(folder, ss, cc, pieces)
        if drop:
            os.remove(os.path.join(folder, drop))

    damaged("missing-tensor", change_stored=lambda ss: ss.pop("transf_decoder._decoder.layers.1.third_sub_layer.dense_out.bias"))
    damaged("wrong-shape", change_stored=lambda ss: ss.__setitem__(
        "transf_decoder._embedding.position_embedding.pos_enc", torch.zeros(POSITIONS - 1, HIDDEN)))
    damaged("no-config", drop="config.json")
    damaged("no-tokenizer", drop="tokenizer.model")
    damaged("short-vocabulary", pieces=PIECES[:-1])
    damaged("gelu-decoder", change_config=lambda cc: cc["transf_decoder"]["config_dict"].__setitem__("hidden_act", "gelu"))
    # Front ends other than the one computed: the magnitude, batch padding, a clamped guard,
    # frames that start at the signal's start, another filter bank.
    for case, key, value in (("magnitude", "mag_power", 1.0), ("padded", "pad_to", 16),
                             ("clamped-guard", "log_zero_guard_type", "clamp"), ("exact-pad", "exact_pad", True),
                             ("high-pass", "lowfreq", 20), ("negative-guard", "log_zero_guard_value", -1.0)):
        damaged(case, change_config=lambda cc, key=key, value=value: cc["preprocessor"].__setitem__(key, value))
    folder = os.path.join(out, "damaged", "truncated-tokenizer")
    damaged("truncated-tokenizer")
    with open(os.path.join(folder, "tokenizer.model"), "r+b") as f:
        f.truncate(len(model_proto(PIECES)) // 2 + 3)
    print("tokens", len(tokens), "frames", encoded.shape[0], "text", repr(text_of(tokens)))


if __name__ == "__main__":
    main()
