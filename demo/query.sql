SELECT name, qty
  FROM stock
 WHERE name = 'É\Å[ÉX'
 ORDER BY qty;
