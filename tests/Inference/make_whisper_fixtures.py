#!/usr/bin/python3
"""Writes a tiny random Whisper model in the layout of the model hub's Whisper repositories
(config.json, generation_config.json, preprocessor_config.json, model.safetensors) and, with an
independent forward pass in torch written from the architecture, what the C++ must reproduce:

  clip.f32        a spoken clip (espeak-ng, resampled by sox to 16 kHz mono float)
  mel80.f32       its log-mel spectrogram [80][3000]; mel128.f32 the same with 128 bins
  encoder.f32     the encoder's output for mel80 [1500][width]
  logits.f32      the decoder's logits after each token of a fixed prefix [tokens][vocab]
  alignment.f32   the alignment heads' softmax over their scores of the first 100 frames [heads][tokens][100]
  reference.json  the prefix and the shapes

Usage: make_whisper_fixtures.py <output folder>
"""
import json
import math
import os
import subprocess
import sys
import tempfile

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_qwen3_fixtures import write_safetensors  # noqa: E402

torch.set_num_threads(2)

SAMPLE_RATE, N_FFT, HOP, WINDOW_SAMPLES = 16000, 400, 160, 480000
ALIGN_FRAMES = 100

# The vocabulary: the 256 bytes of a byte-level BPE without merges, then the special tokens as
# Whisper orders them, then 1501 timestamps (0.00 to 30.00 s).
TEXT = 256
EOT, SOT, EN, DE, TRANSLATE, TRANSCRIBE, SOT_LM, SOT_PREV, NO_SPEECH, NO_TIMESTAMPS = range(TEXT, TEXT + 10)
TIMESTAMP_BEGIN = TEXT + 10
VOCAB = TIMESTAMP_BEGIN + 1501
SPECIAL_NAMES = ["<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|de|>", "<|translate|>", "<|transcribe|>",
                 "<|startoflm|>", "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>"]


def byte_symbols():
    """The printable stand-ins byte-level BPE uses for each byte (the GPT-2 table)."""
    keep = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    symbols, extra = {}, 0
    for b in range(256):
        if b in keep:
            symbols[b] = chr(b)
        else:
            symbols[b] = chr(256 + extra)
            extra += 1
    return symbols


def tokenizer_json():
    symbols = byte_symbols()
    added = [{"id": TEXT + i, "content": name, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True} for i, name in enumerate(SPECIAL_NAMES)]
    added += [{"id": TIMESTAMP_BEGIN + i, "content": "<|%.2f|>" % (i * 0.02), "single_word": False,
               "lstrip": False, "rstrip": False, "normalized": False, "special": True} for i in range(1501)]
    return {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": added, "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "post_processor": None,
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False,
                  "vocab": {symbols[b]: b for b in range(256)}, "merges": []},
    }

CONFIG = {
    "model_type": "whisper", "architectures": ["WhisperForConditionalGeneration"],
    "num_mel_bins": 80, "d_model": 64, "encoder_layers": 2, "decoder_layers": 2,
    "encoder_attention_heads": 4, "decoder_attention_heads": 4, "encoder_ffn_dim": 128,
    "decoder_ffn_dim": 128, "vocab_size": VOCAB, "max_source_positions": 1500,
    "max_target_positions": 448, "activation_function": "gelu", "scale_embedding": False,
    "eos_token_id": EOT, "decoder_start_token_id": SOT, "pad_token_id": EOT,
    "begin_suppress_tokens": [32, EOT], "torch_dtype": "float32",
}
ALIGNMENT_HEADS = [[1, 0], [1, 3], [0, 2]]


def speech_clip(folder):
    """A second of speech made by espeak-ng, as sox resamples it to 16 kHz mono float."""
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "clip.wav")
        raw = os.path.join(folder, "clip.f32")
        subprocess.run(["espeak-ng", "-w", wav, "hello world, this is a meeting"], check=True)
        subprocess.run(["sox", wav, "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw", raw],
                       check=True)
        return np.fromfile(raw, dtype="<f4")


def slaney_filters(n_mels):
    """Triangles equally spaced on the Slaney mel scale from 0 Hz to Nyquist, unit area each."""
    def to_mel(f):
        f = np.asarray(f, dtype=np.float64)
        lin = f / (200.0 / 3)
        log = 15.0 + np.log(np.maximum(f, 1e-9) / 1000.0) / (np.log(6.4) / 27.0)
        return np.where(f >= 1000.0, log, lin)

    def to_hz(m):
        m = np.asarray(m, dtype=np.float64)
        return np.where(m >= 15.0, 1000.0 * np.exp((np.log(6.4) / 27.0) * (m - 15.0)), m * (200.0 / 3))

    bins = np.linspace(0, SAMPLE_RATE / 2, N_FFT // 2 + 1)
    edges = to_hz(np.linspace(to_mel(0.0), to_mel(SAMPLE_RATE / 2), n_mels + 2))
    lower, centre, upper = edges[:-2, None], edges[1:-1, None], edges[2:, None]
    up = (bins[None, :] - lower) / (centre - lower)
    down = (upper - bins[None, :]) / (upper - centre)
    tri = np.clip(np.minimum(up, down), 0, None)
    return tri * (2.0 / (upper - lower))


def log_mel(audio, n_mels):
    x = torch.zeros(WINDOW_SAMPLES, dtype=torch.float64)
    n = min(len(audio), WINDOW_SAMPLES)
    x[:n] = torch.from_numpy(audio[:n].astype(np.float64))
    window = torch.hann_window(N_FFT, periodic=True, dtype=torch.float64)
    spec = torch.stft(x, N_FFT, HOP, window=window, center=True, pad_mode="reflect", return_complex=True)
    power = spec[:, :-1].abs() ** 2
    mel = torch.from_numpy(slaney_filters(n_mels)) @ power
    logs = mel.clamp(min=1e-10).log10()
    logs = torch.maximum(logs, logs.max() - 8.0)
    return ((logs + 4.0) / 4.0).float()


def random_weights(cfg, rng):
    d, dt = cfg["d_model"], {0: torch.float16, 1: torch.bfloat16}
    w = {}

    def put(name, shape, scale, dtype=torch.float32):
        w[name] = (torch.randn(*shape, generator=rng) * scale).to(dtype)

    def norm(prefix):
        w[prefix + ".weight"] = (1.0 + 0.1 * torch.randn(d, generator=rng)).float()
        w[prefix + ".bias"] = (0.1 * torch.randn(d, generator=rng)).float()

    put("model.encoder.conv1.weight", (d, cfg["num_mel_bins"], 3), 0.2)
    put("model.encoder.conv1.bias", (d,), 0.1)
    put("model.encoder.conv2.weight", (d, d, 3), 0.1, torch.float16)
    put("model.encoder.conv2.bias", (d,), 0.1)
    # Sinusoids as the real models start from, stored like any weight.
    pos = torch.arange(1500)[:, None] * torch.exp(-math.log(10000) * torch.arange(d // 2) / (d // 2 - 1))[None, :]
    w["model.encoder.embed_positions.weight"] = torch.cat([pos.sin(), pos.cos()], dim=1).float()
    norm("model.encoder.layer_norm")
    put("model.decoder.embed_tokens.weight", (cfg["vocab_size"], d), 0.5, torch.float16)
    put("model.decoder.embed_positions.weight", (cfg["max_target_positions"], d), 0.1)
    norm("model.decoder.layer_norm")
    for side, layers, ffn in (("encoder", cfg["encoder_layers"], cfg["encoder_ffn_dim"]),
                              ("decoder", cfg["decoder_layers"], cfg["decoder_ffn_dim"])):
        for i in range(layers):
            p = f"model.{side}.layers.{i}."
            dtype = dt[i % 2]  # F16 and BF16 matrices, so both conversions are exercised
            blocks = ["self_attn"] + (["encoder_attn"] if side == "decoder" else [])
            for block in blocks:
                for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
                    put(p + f"{block}.{proj}.weight", (d, d), 1.0 / math.sqrt(d), dtype)
                    if proj != "k_proj":
                        put(p + f"{block}.{proj}.bias", (d,), 0.1)
                norm(p + f"{block}_layer_norm")
            put(p + "fc1.weight", (ffn, d), 1.0 / math.sqrt(d), dtype)
            put(p + "fc1.bias", (ffn,), 0.1)
            put(p + "fc2.weight", (d, ffn), 1.0 / math.sqrt(ffn), dtype)
            put(p + "fc2.bias", (d,), 0.1)
            norm(p + "final_layer_norm")
    return w


class Reference:
    """Whisper from its architecture: two GELU convolutions (the second of stride 2) and sinusoidal
    positions, pre-norm transformer blocks with LayerNorm, exact GELU, a final LayerNorm; the decoder
    adds learned positions, causal self-attention and cross-attention to the encoder output, and
    scores against the token embeddings."""

    def __init__(self, cfg, w):
        self.cfg = cfg
        self.w = {k: v.float() for k, v in w.items()}

    def ln(self, x, name):
        return torch.nn.functional.layer_norm(x, (x.shape[-1],), self.w[name + ".weight"], self.w[name + ".bias"], 1e-5)

    def lin(self, x, name, bias=True):
        y = x @ self.w[name + ".weight"].T
        return y + self.w[name + ".bias"] if bias else y

    def attention(self, x, kv, prefix, heads, causal):
        w = self.w
        T, S, d = x.shape[0], kv.shape[0], x.shape[1]
        hd = d // heads
        q = self.lin(x, prefix + ".q_proj").view(T, heads, hd).transpose(0, 1)
        k = self.lin(kv, prefix + ".k_proj", bias=False).view(S, heads, hd).transpose(0, 1)
        v = self.lin(kv, prefix + ".v_proj").view(S, heads, hd).transpose(0, 1)
        scores = (q @ k.transpose(1, 2)) / math.sqrt(hd)
        if causal:
            scores = scores.masked_fill(torch.triu(torch.ones(T, S, dtype=torch.bool), 1), float("-inf"))
        p = scores.softmax(-1)
        out = (p @ v).transpose(0, 1).reshape(T, d)
        return self.lin(out, prefix + ".out_proj"), scores

    def mlp(self, x, p):
        return self.lin(torch.nn.functional.gelu(self.lin(x, p + "fc1")), p + "fc2")

    def encode(self, mel):
        w, c = self.w, self.cfg
        x = torch.nn.functional.gelu(torch.nn.functional.conv1d(mel[None], w["model.encoder.conv1.weight"],
                                                                w["model.encoder.conv1.bias"], padding=1))
        x = torch.nn.functional.gelu(torch.nn.functional.conv1d(x, w["model.encoder.conv2.weight"],
                                                                w["model.encoder.conv2.bias"], stride=2, padding=1))
        x = x[0].T + w["model.encoder.embed_positions.weight"]
        for i in range(c["encoder_layers"]):
            p = f"model.encoder.layers.{i}."
            h = self.ln(x, p + "self_attn_layer_norm")
            x = x + self.attention(h, h, p + "self_attn", c["encoder_attention_heads"], False)[0]
            x = x + self.mlp(self.ln(x, p + "final_layer_norm"), p)
        return self.ln(x, "model.encoder.layer_norm")

    def decode(self, tokens, encoded):
        w, c = self.w, self.cfg
        x = w["model.decoder.embed_tokens.weight"][tokens] + w["model.decoder.embed_positions.weight"][:len(tokens)]
        cross = []
        for i in range(c["decoder_layers"]):
            p = f"model.decoder.layers.{i}."
            h = self.ln(x, p + "self_attn_layer_norm")
            x = x + self.attention(h, h, p + "self_attn", c["decoder_attention_heads"], True)[0]
            out, scores = self.attention(self.ln(x, p + "encoder_attn_layer_norm"), encoded, p + "encoder_attn",
                                        c["decoder_attention_heads"], False)
            cross.append(scores)
            x = x + out
            x = x + self.mlp(self.ln(x, p + "final_layer_norm"), p)
        x = self.ln(x, "model.decoder.layer_norm")
        return x @ w["model.decoder.embed_tokens.weight"].T, cross


def write_model(folder, cfg, weights):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f, indent=1)
    with open(os.path.join(folder, "generation_config.json"), "w") as f:
        json.dump({
            "alignment_heads": ALIGNMENT_HEADS, "decoder_start_token_id": SOT, "eos_token_id": EOT,
            "no_timestamps_token_id": NO_TIMESTAMPS, "is_multilingual": True,
            "lang_to_id": {"<|en|>": EN, "<|de|>": DE},
            "task_to_id": {"translate": TRANSLATE, "transcribe": TRANSCRIBE},
            "suppress_tokens": [], "begin_suppress_tokens": [32, EOT], "max_initial_timestamp_index": 50,
        }, f, indent=1)
    with open(os.path.join(folder, "preprocessor_config.json"), "w") as f:
        json.dump({"feature_extractor_type": "WhisperFeatureExtractor", "feature_size": cfg["num_mel_bins"],
                   "n_fft": N_FFT, "hop_length": HOP, "sampling_rate": SAMPLE_RATE, "chunk_length": 30,
                   "n_samples": WINDOW_SAMPLES, "nb_max_frames": 3000, "padding_value": 0.0}, f, indent=1)
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump(tokenizer_json(), f, ensure_ascii=False)
    write_safetensors(os.path.join(folder, "model.safetensors"), weights)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = torch.Generator().manual_seed(2026)
    weights = random_weights(CONFIG, rng)
    write_model(os.path.join(out, "whisper-tiny"), CONFIG, weights)

    clip = speech_clip(out)
    mel80 = log_mel(clip, 80)
    log_mel(clip, 128).numpy().astype("<f4").tofile(os.path.join(out, "mel128.f32"))
    mel80.numpy().astype("<f4").tofile(os.path.join(out, "mel80.f32"))

    ref = Reference(CONFIG, weights)
    with torch.no_grad():
        encoded = ref.encode(mel80)
        prefix = [SOT, EN, TRANSCRIBE, TIMESTAMP_BEGIN, 3, 17, 42, 5, TIMESTAMP_BEGIN + 40]
        logits, cross = ref.decode(torch.tensor(prefix), encoded)
    encoded.numpy().astype("<f4").tofile(os.path.join(out, "encoder.f32"))
    logits.numpy().astype("<f4").tofile(os.path.join(out, "logits.f32"))
    # Word timing's weights: each head's scores cut to the audio's frames first, then the softmax.
    alignment = torch.stack([cross[layer][head, :, :ALIGN_FRAMES].softmax(-1) for layer, head in ALIGNMENT_HEADS])
    alignment.numpy().astype("<f4").tofile(os.path.join(out, "alignment.f32"))
    turbo_prefix = published_model(out, clip)
    with open(os.path.join(out, "reference.json"), "w") as f:
        json.dump({"prefix": prefix, "turboPrefix": turbo_prefix, "vocab": VOCAB, "width": CONFIG["d_model"], "clipSamples": len(clip),
                   "alignmentFrames": ALIGN_FRAMES, "alignmentHeads": len(ALIGNMENT_HEADS)}, f)


PUBLISHED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "published", "whisper-large-v3-turbo")
# large-v3-turbo's sizes divided alike so that a model of its layout fits a test; every other key
# (the 128 mel bins, the vocabulary, the positions) stays as published.
TURBO_SIZES = {"d_model": 64, "encoder_attention_heads": 4, "decoder_attention_heads": 4, "encoder_ffn_dim": 256,
               "decoder_ffn_dim": 256, "encoder_layers": 2, "num_hidden_layers": 2, "decoder_layers": 1}
TURBO_PREFIX = [50258, 50259, 50360, 50365, 440, 3440, 307, 1596, 50415]


def published_model(out, clip):
    """The published large-v3-turbo config.json at a test's size with random weights under the
    checkpoint's names, its encoder output and logits; and the configuration at full size alone."""
    with open(os.path.join(PUBLISHED, "config.json")) as f:
        published = json.load(f)
    cfg = dict(published)
    cfg.update(TURBO_SIZES)
    weights = random_weights(cfg, torch.Generator().manual_seed(2027))
    write_model(os.path.join(out, "whisper-turbo-published"), cfg, weights)
    os.remove(os.path.join(out, "whisper-turbo-published", "generation_config.json"))
    ref = Reference(cfg, weights)
    with torch.no_grad():
        encoded = ref.encode(log_mel(clip, 128))
        logits, _ = ref.decode(torch.tensor(TURBO_PREFIX), encoded)
    encoded.numpy().astype("<f4").tofile(os.path.join(out, "turbo-encoder.f32"))
    logits.numpy().astype("<f4").tofile(os.path.join(out, "turbo-logits.f32"))
    full = os.path.join(out, "whisper-turbo-full-config")
    os.makedirs(full, exist_ok=True)
    with open(os.path.join(full, "config.json"), "w") as f:
        json.dump(published, f, indent=2)
    return TURBO_PREFIX


if __name__ == "__main__":
    main()
