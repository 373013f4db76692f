"""A demonstration bot for the development layout: no game, only the log lines a real bot writes.

Copied as every bot program of the development bots folder. It reads its mode from VELMORA_MODE,
prints the start marker and the mode's action lines that the status card understands, and ends
once the stop file named by VELMORA_STOP_FILE appears.
"""
import os
import sys
import time

ACTIONS = {
    "mushroom": ["Цель: dist=12.4", "Цель: dist=3.1", "Гриб собран"],
    "rock": ["Цель: dist=8.0", "Камень собран"],
    "lumber": ["Цель: dist=6.5", "Дерево срублено", "Очистка ствола", "Сбор завершён"],
    "farm": ["Идём поливать", "Поливаем (попытка 1)", "Идём собирать", "[✓] Собрано 3/8"],
    "fishing": ["первый заброс", "поклёвка!", "вываживаю", "🐟 рыба #1"],
    "hunter": ["бьём Пробел", "Зон не осталось, ударов 14"],
    "build": ["Распознано: гвозди"],
    "electric": ["обнаружено: щиток 3"],
}

mode = os.environ.get("VELMORA_MODE", "demo")
stop_file = os.environ.get("VELMORA_STOP_FILE")
interval = float(os.environ.get("VELMORA_DEMO_INTERVAL", "1.0"))

print(f"[demo] {mode}: демонстрационный бот, игры нет", flush=True)
print("[▶] СТАРТ!", flush=True)
actions = ACTIONS.get(mode, ["работаю"])
step = 0
while True:
    if stop_file and os.path.exists(stop_file):
        print("[■] СТОП — найден файл остановки", flush=True)
        sys.exit(0)
    print(actions[step % len(actions)], flush=True)
    step += 1
    # Short sleeps keep the answer to the stop file well inside the launcher's three seconds.
    deadline = time.monotonic() + interval
    while time.monotonic() < deadline:
        if stop_file and os.path.exists(stop_file):
            break
        time.sleep(0.1)
