// 表示の入口
console.log('ソフトウェア');
