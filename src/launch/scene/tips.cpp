/*
 * Holds the tip texts and the generator used to pick among them. The generator's whole state is
 * one 64-bit number, which seed() sets and next() advances, while uniform() narrows the 32 bits of
 * a step to a range. One uniform() may take several steps, so a sequence repeats only with the
 * same seed and the same ranges in the same order.
 */
#include "launcher/launch/scene/tips.h"

namespace launcher::launch {

const std::vector<std::string>& UpDateTipS() {
  static const std::vector<std::string> kTips = {
      "盾兵放在最前排，可以替後排的弓手擋下大部分傷害！",
      "弓手與法師射程較遠，請安排在隊伍後排輸出！",
      "騎兵移動速度快，放在兩翼能迅速包抄敵人的後排！",
      "槍兵克制騎兵，遇到騎兵多的對手時請多派槍兵上陣！",
      "治療兵請放在隊伍中間，才能同時照顧前後排的隊友！",
      "刺客會優先攻擊後排，記得用盾兵保護你的法師！",
      "投石車攻擊範圍大但移動緩慢，請放在城牆後方！",
      "法師的範圍攻擊最適合對付成群結隊的步兵！",
      "山地上的弓手射程會增加，善用地形能以少勝多！",
      "每天中午12點到14點開放體力補給，記得上線領取！",
      "每晚20點開啟公會戰，與盟友一起爭奪領地吧！",
      "世界首領每天19點30分現身，擊敗它可獲得豐厚獎勵！",
      "競技場每晚21點結算排名，獎勵會透過郵件發放！",
      "每週六晚上20點開放跨服爭霸，準備好你的最強陣容！",
      "每天凌晨5點會重置每日任務與各項挑戰次數！",
      "每天18點到20點是限時商店的特價時段，千萬不要錯過！",
      "資源更新中，請耐心等待，完成後就能進入遊戲了！",
      "遊戲時間久了，記得起身走走，適當休息一下吧！",
      "升級主城可以解鎖更多兵種與建築！",
      "加入公會每天都能領取公會福利，還能向盟友求援！",
      "英雄升星後會解鎖新的技能，戰力大幅提升！",
      "完成每日任務可以累積活躍度，活躍度能開啟寶箱！",
      "遠征中陣亡的士兵不會復活，請謹慎安排出戰順序！",
      "鐵匠鋪可以把不用的裝備分解成強化材料！",
      "把閒置的英雄放進訓練場，就能持續獲得經驗！",
      "酒館每天都有一次免費招募英雄的機會！",
      "攻打敵方城池前，先派斥候偵查敵情會更有把握！",
      "研究軍事科技能提升全體士兵的攻擊與防禦！",
      "農田與礦場的產量會隨等級提升，記得時常升級！",
      "好友之間每天可以互送體力，多交朋友好處多多！",
      "城牆等級越高，守城時士兵獲得的防禦加成越多！",
      "戰鬥中可以開啟加速，讓戰鬥節奏更快！",
      "活動期間登入即可領取限定造型，千萬別錯過！",
      "陣容中同一陣營的英雄越多，羈絆加成就越高！",
      "兵營升級後，每次可以訓練更多士兵！",
      "遇到打不過的關卡，試著調整陣型再挑戰一次！",
      "點擊英雄頭像可以查看技能說明與推薦站位！",
  };
  return kTips;
}

void TipRandom::seed(uint64_t s) {
  state_ = 0;
  next();
  // The step after this addition works the seed through the state before the first draw.
  state_ += s;
  next();
}

uint32_t TipRandom::next() {
  const uint64_t old = state_;
  state_ = old * 6364136223846793005ULL + 1442695040888963407ULL;
  const uint32_t xorshifted = static_cast<uint32_t>(((old >> 18u) ^ old) >> 27u);
  const uint32_t rot = static_cast<uint32_t>(old >> 59u);
  // The mask keeps the left shift at 0 when rot is 0; a shift by 32 would be undefined.
  return (xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u));
}

int TipRandom::uniform(int lo, int hi) {
  if (hi <= lo) return lo;
  const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(hi) - lo) + 1;
  // The full int range has 2^32 values, which would become a bound of 0 below and a division by
  // zero.
  if (span > 0xFFFFFFFFull) return static_cast<int>(static_cast<int64_t>(lo) + next());
  // Rejection keeps every value equally likely: draws in the last partial block are thrown away.
  const uint32_t bound = static_cast<uint32_t>(span);
  // This is 2^32 mod bound. For 37 it is 7: draws 0 to 6 are rejected, and the 4294967289 left are
  // 37 times 116080197.
  const uint32_t threshold = static_cast<uint32_t>(-bound) % bound;
  for (;;) {
    uint32_t r = next();
    if (r >= threshold) return lo + static_cast<int>(r % bound);
  }
}

}  // namespace launcher::launch
