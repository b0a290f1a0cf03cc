"""Streams continuations of English prompts from the bundled demo model through corvane.Engine.

Usage: demo.py [--model DIR] [--max-tokens N] [--temperature T] [--top-p P] [--top-k K]
               [--seed S] [--stop TEXT ...] [PROMPT ...]
Without prompts it continues a few built-in ones.
"""

import argparse
import sys
import time
from pathlib import Path

import corvane

DEFAULT_PROMPTS = [
    "Once upon a time",
    "The president said that",
    "In the morning, the children",
    "She looked at him and",
]


def main() -> int:
    root = Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("prompts", nargs="*", metavar="PROMPT")
    parser.add_argument("--model", default=str(root / "models" / "demo"), help="model package directory")
    parser.add_argument("--max-tokens", type=int, default=48)
    parser.add_argument("--temperature", type=float, default=0.8)
    parser.add_argument("--top-p", type=float, default=1.0)
    parser.add_argument("--top-k", type=int, default=40)
    parser.add_argument("--seed", type=int, default=20261212)
    parser.add_argument("--stop", action="append", default=None, metavar="TEXT")
    args = parser.parse_args()

    try:
        engine = corvane.Engine.from_dir(args.model)
    except (ValueError, FileNotFoundError, TypeError) as error:
        print(f"demo: {error}", file=sys.stderr)
        return 1
    print(f"corvane {corvane.__version__}: {args.model}")

    for prompt in args.prompts or DEFAULT_PROMPTS:
        first = None
        count = 0

        def on_token(text, token_id, finish_reason):
            nonlocal first, count
            if first is None:
                first = time.perf_counter()
                # The generated text is decoded on its own, so a word that starts it loses the
                # space it has after the prompt; put it back for display.
                if text[:1].isalnum() and prompt[-1:].isalnum():
                    text = " " + text
            count += 1
            sys.stdout.write(text)
            sys.stdout.flush()

        print(f"\n> {prompt}", end="", flush=True)
        start = time.perf_counter()
        try:
            result = engine.generate_stream(prompt, on_token, max_tokens=args.max_tokens,
                                            temperature=args.temperature, top_p=args.top_p,
                                            top_k=args.top_k, seed=args.seed, stop=args.stop)
        except (ValueError, RuntimeError, TypeError, OverflowError) as error:
            print(f"\ndemo: {error}", file=sys.stderr)
            return 1
        end = time.perf_counter()
        ttft = (first - start) * 1000 if first is not None else float("nan")
        rate = (count - 1) / (end - first) if count > 1 else float("nan")
        print(f"\n  [{result.finish_reason}; {len(result.token_ids)} tokens; {rate:.1f} tokens/s after the first;"
              f" time to first token {ttft:.1f} ms; prefix hit {result.prefix_cache_hit_len}]")
    return 0


if __name__ == "__main__":
    sys.exit(main())
